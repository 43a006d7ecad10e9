#include "database/handle_release.h"

#include "database/work_request.h"

namespace tarnwick {
namespace {

class HandleRelease : public WorkRequest {
 public:
  HandleRelease(Database* db, const char* name, std::function<void()> fn)
      : WorkRequest(db, Napi::Function(), name, false), release(std::move(fn)) {}
  ~HandleRelease() override {
    if (release) release();
  }

  bool usesConnection() const override { return false; }

 protected:
  void execute() override {
    release();
    release = nullptr;
  }

 private:
  std::function<void()> release;  // worker step, or the destructor when it never ran
};

}  // namespace

void releaseOnWorker(Database* db, const char* resourceName, std::function<void()> release) {
  // Started at once, not queued behind the connection's other work.
  AsyncOperation::start(std::make_unique<HandleRelease>(db, resourceName, std::move(release)));
}

}  // namespace tarnwick
