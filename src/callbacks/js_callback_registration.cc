#include "callbacks/js_callback_registration.h"

#include "core/wrapped_class.h"
#include "database/database.h"

namespace tarnwick {

JsCallbackRegistration::JsCallbackRegistration(Database* owner, std::string sqlName,
                                               int32_t count, bool collation)
    : connection(owner),
      name(std::move(sqlName)),
      argumentCount(count),
      isCollation(collation),
      jsThread(std::this_thread::get_id()),
      returnSubject("the return value of function '" + name + "'") {}

void JsCallbackRegistration::holdThroughConnection() {
  Database* owner = connection.load(std::memory_order_relaxed);
  heldEntry_ = holdThroughOwner(owner->Env(), owner->Value(), {main, start, step, result, inverse});
}

void JsCallbackRegistration::release() {
  released_.store(true, std::memory_order_release);
  if (jsReleased_) return;
  jsReleased_ = true;
  main.Reset();
  start.Reset();
  step.Reset();
  result.Reset();
  inverse.Reset();
  Database* owner = connection.load(std::memory_order_relaxed);
  // A connection being destroyed goes with its object, and the entry with it.
  if (owner != nullptr && !owner->isDestroying()) letGoFromOwner(owner->Env(), *owner, heldEntry_);
  heldEntry_ = 0;
}

void JsCallbackRegistration::sqliteDestructor(void* registration) {
  auto* self = static_cast<JsCallbackRegistration*>(registration);
  self->released_.store(true, std::memory_order_release);
  self->dropHolder();
}

void JsCallbackRegistration::dropFromConnection() {
  release();
  // SQLite may still hold the record (its removal failed while the connection was
  // being destroyed); its callbacks then find no connection and refuse.
  connection.store(nullptr, std::memory_order_release);
  dropHolder();
}

void JsCallbackRegistration::dropHolder() {
  // The last holder frees. Once the connection has let go the references are
  // already empty, so freeing on a thread other than the JavaScript thread makes no
  // Node-API call.
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace tarnwick
