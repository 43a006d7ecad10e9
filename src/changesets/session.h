// Session: records the changes made to one attached database of a connection with
// SQLite's session extension and hands them out as changesets or patchsets.
//
// Creation is an exclusive operation on the connection's queue; changeset, patchset
// and close then run one at a time through the session's own queue, each counted in
// the connection's `pending` while it runs on a worker.
//
// Threads: every field is read and written on the JavaScript thread only, except
// `handle`, which a worker step of this session uses while `busy` is set (nothing
// else touches it then: the session queue runs one operation at a time, and the
// connection cannot close while the operation counts in `pending`).
#pragma once

#include <deque>
#include <string>

#include "core/wrapped_class.h"
#include "database/database.h"
#include "database/work_request.h"

namespace tarnwick {

class SessionRequest;
class SessionCreateRequest;

class Session : public Napi::ObjectWrap<Session> {
 public:
  static constexpr ClassId kClassId = ClassId::Session;
  static constexpr const char* kClassName = "Session";

  static Napi::Function defineClass(Napi::Env env);
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);

  explicit Session(const Napi::CallbackInfo& info);
  ~Session() override;

  // Session queue (JavaScript thread). `schedule` takes ownership of the request.
  using OpStart = void (*)(SessionRequest* request);
  void schedule(OpStart start, SessionRequest* request);
  // Starts queued operations while the session is open and idle; fails them all
  // once it is closed.
  void processOps();
  // Continues both queues after an operation delivered its outcome: the session's,
  // then the connection's. A pending exception (a throwing callback) is taken out
  // first and thrown again afterwards, so a throwing callback never stalls a queue.
  void continueQueues(Napi::Env env);

  // Marks the session closed and takes it off its connection's list.
  void markClosed();
  // Used when the connection closes (Teardown::Close) or is destroyed
  // (Teardown::Destructor): deletes the SQLite session before the connection goes.
  void dropForConnection(Teardown mode);
  // The queued creation was freed without running (the connection closed first).
  void creationAbandoned();

  Database* db = nullptr;              // set while the session holds a count on it
  sqlite3_session* handle = nullptr;   // see the header comment
  bool open = false;
  bool busy = false;
  bool closed = false;
  bool destroying = false;             // the destructor is running
  SessionCreateRequest* creation = nullptr;  // the creation while it is queued or running

 private:
  struct PendingOp {
    OpStart start;
    SessionRequest* request;  // owned while queued
  };

  Napi::Value Changeset(const Napi::CallbackInfo& info);
  Napi::Value Patchset(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetClosed(const Napi::CallbackInfo& info);

  Napi::Value scheduleChangeset(const Napi::CallbackInfo& info, bool patchset);
  void failPendingOps(Napi::Env env);
  void freePendingOps();
  void deleteHandleNowOrLater();

  std::deque<PendingOp> ops_;
};

// Base of the session's operation records: a connection WorkRequest that also
// keeps the Session's JavaScript object alive until the operation has finished.
class SessionRequest : public WorkRequest {
 public:
  SessionRequest(Session* owner, Napi::Function callback, const char* resourceName);
  ~SessionRequest() override;

  Session* session;  // JS thread; null once the Session was finalized (teardown only)
};

}  // namespace tarnwick
