#include "database/handle_release.h"

#include "database/work_request.h"

namespace tarnwick {
namespace {

class HandleRelease : public WorkRequest {
 public:
  HandleRelease(Database* db, const char* name, std::function<void()> fn)
      : WorkRequest(db, Napi::Function(), name), release(std::move(fn)) {}
  ~HandleRelease() override {
    if (release) release();
  }

 protected:
  void execute() override {
    release();
    release = nullptr;
  }

  void complete(Napi::Env) override {
    db->endOperation(false);
    db->processQueue();
  }

 private:
  std::function<void()> release;  // worker step, or the destructor when it never ran
};

}  // namespace

void releaseOnWorker(Database* db, const char* resourceName, std::function<void()> release) {
  auto* request = new HandleRelease(db, resourceName, std::move(release));
  db->beginOperation();
  request->queueWork(db->Env(), resourceName);
}

}  // namespace tarnwick
