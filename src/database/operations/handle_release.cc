#include "database/operations/handle_release.h"

#include "core/addon_data.h"
#include "database/operations/js_thread_operation.h"

namespace tarnwick {
namespace {

class HandleRelease : public JsThreadOperation {
 public:
  HandleRelease(Database* db, std::function<void()> release)
      : JsThreadOperation(db), release_(std::move(release)) {}
  HandleRelease(Database* db, OwnedOperation carried, void (*resume)(OwnedOperation))
      : JsThreadOperation(db), carried_(std::move(carried)), resume_(resume) {}

  bool usesConnection() const override { return false; }  // releasing leaves it alone
  bool holdsOwner(const void* owner) const override {
    return JsThreadOperation::holdsOwner(owner) || (carried_ != nullptr && carried_->holdsOwner(owner));
  }

 protected:
  void run(Napi::Env) override { runNow(); }
  // Failed in the queue (the connection went): what it carries still happens.
  bool takeError(Napi::Env, Napi::Object, Napi::Value) override {
    runNow();
    return true;
  }

 private:
  void runNow() {
    if (release_) {
      std::function<void()> release = std::move(release_);
      release_ = nullptr;
      release();
    }
    if (carried_ != nullptr) resume_(std::move(carried_));
  }

  std::function<void()> release_;  // JS thread: the release, or empty
  OwnedOperation carried_;         // JS thread: the operation to resume, or null
  void (*resume_)(OwnedOperation) = nullptr;
};

}  // namespace

void releaseLater(Database* db, std::function<void()> release) {
  if (envShuttingDown(db->Env(), true)) return;
  db->scheduleFirst(std::make_unique<HandleRelease>(db, std::move(release)));
}

void resumeWhenIdle(Database* db, OwnedOperation operation, void (*resume)(OwnedOperation)) {
  db->scheduleFirst(std::make_unique<HandleRelease>(db, std::move(operation), resume));
}

}  // namespace tarnwick
