// ChildObject: what Backup, Blob and Session share. Each is opened through its
// connection's queue and then runs its operations through its own queue
// (SerialOperations), keeps the connection's JavaScript object reachable, and is
// on the connection's list of children of its kind, which the connection walks
// when it closes or is destroyed.
//
// States, the same for the three:
//   Opening    the open request is queued or running; calls wait;
//   Open       operations run;
//   Closed     it was open and is closed (a backup: finished); calls fail;
//   OpenFailed it never opened (the open failed, or the connection dropped it); calls fail.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <initializer_list>

#include "database/database.h"
#include "database/operations/operation_queue.h"

namespace tarnwick {

enum class ChildState { Opening, Open, Closed, OpenFailed };

class ChildObject : public SerialOperations {
 public:
  ChildObject(napi_env env, ChildKind kind, bool startLocked)
      : SerialOperations(env, startLocked), kind(kind) {}

  bool ready() const override { return state == ChildState::Open; }
  bool terminal() const override {
    return state == ChildState::Closed || state == ChildState::OpenFailed;
  }
  bool wasOpened() const { return state == ChildState::Open || state == ChildState::Closed; }

  // Its open request was dropped without being dispatched (the connection closed
  // first): it will never open, and what was queued on it gets its error now.
  virtual void openNeverRan() = 0;
  // The connection takes down what hangs on it: it closes (Teardown::Close, nothing
  // of the connection in flight) or it is destroyed (Teardown::Destructor, nothing
  // may be delivered, and the child no longer refers to the connection afterwards).
  virtual void connectionGoing(Teardown mode) = 0;

  const ChildKind kind;
  using SerialOperations::db;  // set by joinConnection
  ChildState state = ChildState::Opening;  // JS thread
  bool destroying = false;                 // JS thread: the destructor runs; requests
                                           // freed now do not give their counts back

 protected:
  // Constructor, arguments checked: defines `names` as read-only properties holding
  // info[1], info[2], ... in that order, tags the object as `id` and joins the
  // connection. False when a Node-API call threw.
  bool setUp(const Napi::CallbackInfo& info, ClassId id, Database* database,
             std::initializer_list<const char*> names);
  // Joins the connection's list (its JavaScript object is kept reachable by setUp).
  void joinConnection(Database* database) {
    db = database;
    db->addChild(this);
  }
  // Leaves the connection's list.
  void leaveChildList() {
    if (db != nullptr) db->removeChild(this);
  }
  // Open → Closed, or Opening → OpenFailed.
  void markStateClosed() {
    if (!terminal()) state = state == ChildState::Open ? ChildState::Closed : ChildState::OpenFailed;
  }
};

}  // namespace tarnwick
