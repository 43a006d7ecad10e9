// Session: records the changes made to one attached database of a connection with
// SQLite's session extension and hands them out as changesets or patchsets.
//
// Creation is an exclusive operation on the connection's queue; changeset, patchset
// and close then run one at a time through the session's own queue
// (database/operations/child_operation.h), each counted in the connection's `pending` while it
// runs on a worker.
//
// Threads: every field is read and written on the JavaScript thread only, except
// `handle`, which a worker step of this session uses while `locked` is set (nothing
// else touches it then: the session queue runs one operation at a time, and the
// connection cannot close while the operation counts in `pending`).
#pragma once

#include <deque>
#include <string>

#include "core/wrapped_class.h"
#include "database/child_object.h"
#include "database/operations/child_operation.h"
#include "database/database.h"

namespace tarnwick {

class SessionCreateRequest;

class Session : public Napi::ObjectWrap<Session>, public ChildObject {
 public:
  static constexpr ClassId kClassId = ClassId::Session;
  static constexpr const char* kClassName = "Session";
  using Operation = ChildOperation<Session>;

  static Napi::Function defineClass(Napi::Env env);
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);

  explicit Session(const Napi::CallbackInfo& info);
  ~Session() override;

  // ---- Queue (JavaScript thread) ----
  // Fails every queued call with "Session is already closed" (freed silently while
  // the environment shuts down).
  void failQueue() override;
  // The queued creation was freed without running (the connection closed first):
  // the session is closed, and what was queued on it gets its error now.
  void openNeverRan() override;

  // Marks the session closed; it stays on its connection's list until its destructor.
  void markClosed();
  // The connection closes or is destroyed: deletes the SQLite session before the
  // connection goes.
  void connectionGoing(Teardown mode) override;

  sqlite3_session* handle = nullptr;   // see the header comment
  SessionCreateRequest* creation = nullptr;  // the creation while it is queued or running

 private:
  Napi::Value Changeset(const Napi::CallbackInfo& info);
  Napi::Value Patchset(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetClosed(const Napi::CallbackInfo& info);

  Napi::Value scheduleChangeset(const Napi::CallbackInfo& info, bool patchset);
};

}  // namespace tarnwick
