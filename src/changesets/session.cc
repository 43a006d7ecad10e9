// The Session class: construction (creation queued as an exclusive connection
// operation), the session queue, changeset/patchset/close, destruction, and the
// dropping of every session when the connection closes or is destroyed.
#include "changesets/session.h"

#include <algorithm>
#include <memory>

#include "changesets/image_bytes.h"
#include "core/errors.h"
#include "core/registration.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "database/teardown.h"
#include "transfer/handle_release.h"

namespace tarnwick {

// ---- Requests ----

SessionRequest::SessionRequest(Session* owner, Napi::Function callback, const char* name)
    : WorkRequest(owner->db, callback, name), session(owner) {
  session->Ref();
}

SessionRequest::~SessionRequest() {
  if (session != nullptr && !session->destroying) session->Unref();
}

// Creation: exclusive on the connection's queue; the worker holds the connection's
// mutex while it creates the session and attaches it to the tables.
class SessionCreateRequest : public SessionRequest {
 public:
  SessionCreateRequest(Session* owner, Napi::Function callback, std::string databaseName,
                       std::string tableName, bool indirectFlag)
      : SessionRequest(owner, callback, "tarnwick.Session.Create"),
        dbName(std::move(databaseName)),
        table(std::move(tableName)),
        indirect(indirectFlag) {}

  ~SessionCreateRequest() override {
    // Only at environment teardown does a worker's result stay unclaimed.
    if (created != nullptr) sqlite3session_delete(created);
    if (session == nullptr) return;
    session->creation = nullptr;
    if (!started) session->creationAbandoned();
  }

  static void start(WorkRequest* base) {
    std::unique_ptr<SessionCreateRequest> request(static_cast<SessionCreateRequest*>(base));
    request->started = true;
    Database* db = request->db;
    Session* session = request->session;
    // A "preupdate" listener registered since the constructor ran, or a connection
    // close that dropped the session while its creation was still queued.
    if (db->preupdateEnabled || session->closed) {
      const char* text =
          db->preupdateEnabled
              ? "cannot create a session while a 'preupdate' listener is registered on this "
                "connection"
              : "Session is already closed";
      db->locked = false;
      Napi::Env env = db->Env();
      Napi::HandleScope scope(env);
      session->markClosed();
      deliverOutcome(env, session->Value(), request->callback,
                     makeResultError(env, SQLITE_MISUSE, text).Value());
      session->continueQueues(env);
      return;
    }
    db->beginOperation();
    request.release()->queueWork(db->Env(), base->resourceName);
  }

 protected:
  void execute() override {
    SqliteLock lock(db->handle);
    sqlite3_session* handle = nullptr;
    status = sqlite3session_create(db->handle, dbName.c_str(), &handle);
    if (status == SQLITE_OK && indirect) sqlite3session_indirect(handle, 1);
    // An empty table name records every table of the database.
    if (status == SQLITE_OK) {
      status = sqlite3session_attach(handle, table.empty() ? nullptr : table.c_str());
    }
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle);
      if (handle != nullptr) sqlite3session_delete(handle);
      handle = nullptr;
    }
    created = handle;
  }

  void complete(Napi::Env env) override {
    db->endOperation(true);
    Napi::Value error;
    if (status == SQLITE_OK) {
      session->handle = created;
      created = nullptr;
      session->open = true;
    } else {
      session->markClosed();
      error = makeError(env).Value();
    }
    deliverOutcome(env, session->Value(), callback, error);
    // Both queues go on even when the callback threw.
    session->continueQueues(env);
  }

 private:
  const std::string dbName;
  const std::string table;
  const bool indirect;
  bool started = false;               // JS thread: the start step owns the outcome
  sqlite3_session* created = nullptr;  // written by the worker, claimed at completion
};

namespace {

class SessionChangesetRequest : public SessionRequest {
 public:
  SessionChangesetRequest(Session* owner, Napi::Function callback, bool patch)
      : SessionRequest(owner, callback, "tarnwick.Session.Changeset"), patchset(patch) {}

  ~SessionChangesetRequest() override { sqlite3_free(bytes); }

  static void start(SessionRequest* base) {
    auto* request = static_cast<SessionChangesetRequest*>(base);
    request->session->busy = true;
    request->handle = request->session->handle;
    request->db->beginOperation();
    request->queueWork(request->db->Env(), request->resourceName);
  }

 protected:
  void execute() override {
    if (handle == nullptr) {
      status = SQLITE_MISUSE;
      message = "Session is already closed";
      return;
    }
    SqliteLock lock(db->handle);
    status = patchset ? sqlite3session_patchset(handle, &size, &bytes)
                      : sqlite3session_changeset(handle, &size, &bytes);
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle);
      sqlite3_free(bytes);
      bytes = nullptr;
      size = 0;
    }
  }

  void complete(Napi::Env env) override {
    if (status != SQLITE_OK) {
      deliverOutcome(env, session->Value(), callback, makeError(env).Value());
    } else if (!callback.IsEmpty()) {
      Napi::Value result = bytesToJs(env, bytes, static_cast<size_t>(size));
      bytes = nullptr;
      if (!result.IsEmpty()) deliverOutcome(env, session->Value(), callback, Napi::Value(), {result});
    }
    session->busy = false;
    db->endOperation(false);
    session->continueQueues(env);
  }

 private:
  const bool patchset;
  sqlite3_session* handle = nullptr;  // the session's handle, read at the start step
  void* bytes = nullptr;              // produced by SQLite on the worker
  int size = 0;
};

class SessionCloseRequest : public SessionRequest {
 public:
  SessionCloseRequest(Session* owner, Napi::Function callback)
      : SessionRequest(owner, callback, "tarnwick.Session.Close") {}

  // The handle moves into the request, so the worker touches no Session field.
  static void start(SessionRequest* base) {
    auto* request = static_cast<SessionCloseRequest*>(base);
    Session* session = request->session;
    session->busy = true;
    request->handle = session->handle;
    session->handle = nullptr;
    request->db->beginOperation();
    request->queueWork(request->db->Env(), request->resourceName);
  }

 protected:
  void execute() override {
    if (handle != nullptr) sqlite3session_delete(handle);
    handle = nullptr;
  }

  void complete(Napi::Env env) override {
    session->markClosed();
    deliverOutcome(env, session->Value(), callback, Napi::Value());
    session->busy = false;
    db->endOperation(false);
    session->continueQueues(env);
  }

 private:
  sqlite3_session* handle = nullptr;
};

const char* const kPreupdateListenerMessage =
    "cannot create a session while a 'preupdate' listener is registered on this connection: "
    "both use SQLite's single preupdate hook, and creating the session would silently stop "
    "the listener's events. Remove the listener first";

}  // namespace

// ---- Class ----

Napi::Function Session::defineClass(Napi::Env env) {
  using S = Session;
  return DefineClass(env, kClassName,
                     {
                         method<S, &S::Changeset>("changeset"),
                         method<S, &S::Patchset>("patchset"),
                         method<S, &S::Close>("close"),
                         getter<S, &S::GetClosed>("closed"),
                     });
}

Napi::Function defineSessionClass(Napi::Env env) { return Session::defineClass(env); }

Napi::Value Session::OnCalledAsFunction(const Napi::CallbackInfo& info) {
  throwTypeError(info.Env(), "Use the new operator to create new Session objects");
  return Napi::Value();
}

Session::Session(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Session>(info) {
  Napi::Env env = info.Env();
  if (!isDatabaseObject(env, info[0])) {
    throwTypeError(env, "Database object expected");
    return;
  }
  if (!info[1].IsString()) {
    throwTypeError(env, "Database name expected");
    return;
  }
  if (!info[2].IsString()) {
    throwTypeError(env, "Table name expected (empty string records all tables)");
    return;
  }
  if (!info[3].IsBoolean()) {
    throwTypeError(env, "Indirect flag expected");
    return;
  }
  Napi::Function callback;
  if (info.Length() > 4 && !info[4].IsUndefined()) {
    if (!info[4].IsFunction()) {
      throwTypeError(env, "Callback expected");
      return;
    }
    callback = info[4].As<Napi::Function>();
  }
  Database* database = unwrapTagged<Database>(env, info[0]);
  if (database == nullptr) {
    throwTypeError(env, "Database object expected");
    return;
  }
  // The session extension takes over SQLite's single pre-update hook.
  if (database->preupdateEnabled) {
    throwError(env, kPreupdateListenerMessage);
    return;
  }

  Napi::Object self = info.This().As<Napi::Object>();
  self.DefineProperties({
      Napi::PropertyDescriptor::Value("db", info[1], napi_default),
      Napi::PropertyDescriptor::Value("table", info[2], napi_default),
      Napi::PropertyDescriptor::Value("indirect", info[3], napi_default),
  });
  tagObject(env, self, kClassId);
  if (env.IsExceptionPending()) return;

  db = database;
  db->Ref();
  db->sessions.push_back(this);
  creation = new SessionCreateRequest(this, callback, utf8UpToNul(info[1].As<Napi::String>()),
                                      utf8UpToNul(info[2].As<Napi::String>()),
                                      info[3].As<Napi::Boolean>().Value());
  db->schedule(SessionCreateRequest::start, creation, true);
}

Session::~Session() {
  destroying = true;
  // Only at environment teardown can the creation still be queued behind us.
  if (creation != nullptr) creation->session = nullptr;
  creation = nullptr;
  // Queued operations keep the session alive, so there are none left except at
  // environment teardown; nothing may be called then.
  freePendingOps();
  if (db == nullptr) return;
  deleteHandleNowOrLater();
  markClosed();
  if (!envShuttingDown(Env(), true)) db->Unref();
  db = nullptr;
}

void Session::deleteHandleNowOrLater() {
  if (handle == nullptr) return;
  sqlite3_session* doomed = handle;
  handle = nullptr;
  if (!db->midCallPossible()) {
    sqlite3session_delete(doomed);
    return;
  }
  // At environment teardown no worker can be started any more; the connection goes
  // with the environment, and the session's memory is abandoned rather than
  // risking a wait on a mutex held by a worker that can no longer be answered.
  if (envShuttingDown(Env(), true)) return;
  releaseOnWorker(db, "tarnwick.Session.Close", [doomed] { sqlite3session_delete(doomed); });
}

// ---- Queue ----

void Session::schedule(OpStart start, SessionRequest* request) {
  if (closed) {
    ops_.push_back({start, request});
    failPendingOps(Env());
    return;
  }
  if (!open || busy || !ops_.empty()) {
    ops_.push_back({start, request});
    return;
  }
  start(request);
}

void Session::processOps() {
  if (closed) {
    if (!ops_.empty()) failPendingOps(Env());
    return;
  }
  while (open && !busy && !closed && !ops_.empty()) {
    PendingOp op = ops_.front();
    ops_.pop_front();
    op.start(op.request);
  }
}

void Session::continueQueues(Napi::Env env) {
  Napi::Value thrown = takePendingException(env);
  processOps();
  Napi::Value later = takePendingException(env);
  if (thrown.IsEmpty()) thrown = later;
  if (db != nullptr) db->processQueue();
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

// Every queued operation fails with one shared error; a throwing callback stops the
// drain (the rest fail at the next processing of the queue).
void Session::failPendingOps(Napi::Env env) {
  if (envShuttingDown(env, true)) {
    freePendingOps();
    return;
  }
  Napi::HandleScope scope(env);
  Napi::Value error = makeResultError(env, SQLITE_MISUSE, "Session is already closed").Value();
  Napi::Object self = Value();
  bool calledBack = false;
  while (!ops_.empty()) {
    std::unique_ptr<SessionRequest> request(ops_.front().request);
    ops_.pop_front();
    if (request->callback.IsEmpty()) continue;
    calledBack = true;
    callJs(env, request->callback.Value(), self, {error});
    if (env.IsExceptionPending()) return;
  }
  if (!calledBack) emitEvent(env, self, "error", {error});
}

void Session::freePendingOps() {
  while (!ops_.empty()) {
    delete ops_.front().request;
    ops_.pop_front();
  }
}

// ---- State changes ----

void Session::markClosed() {
  closed = true;
  if (db == nullptr) return;
  auto& list = db->sessions;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Session::dropForConnection(Teardown mode) {
  if (handle != nullptr) sqlite3session_delete(handle);
  handle = nullptr;
  closed = true;
  if (mode == Teardown::Destructor) {
    // The connection is being collected: nothing may be delivered, and the
    // session no longer refers to it.
    freePendingOps();
    db = nullptr;
  }
}

void Session::creationAbandoned() {
  markClosed();
  if (db == nullptr || ops_.empty()) return;
  Napi::Env env = Env();
  if (envShuttingDown(env, true)) {
    freePendingOps();
    return;
  }
  Napi::HandleScope scope(env);
  // Reached from the connection's queue drain, whose callback may have thrown.
  Napi::Value thrown = takePendingException(env);
  failPendingOps(env);
  if (!thrown.IsEmpty() && !env.IsExceptionPending()) napi_throw(env, thrown);
}

// ---- Members ----

Napi::Value Session::scheduleChangeset(const Napi::CallbackInfo& info, bool patchset) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  schedule(SessionChangesetRequest::start, new SessionChangesetRequest(this, callback, patchset));
  return info.This();
}

Napi::Value Session::Changeset(const Napi::CallbackInfo& info) {
  return scheduleChangeset(info, false);
}

Napi::Value Session::Patchset(const Napi::CallbackInfo& info) {
  return scheduleChangeset(info, true);
}

Napi::Value Session::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  if (closed) {
    if (!callback.IsEmpty()) callJs(env, callback, info.This(), {env.Null()});
    return info.This();
  }
  schedule(SessionCloseRequest::start, new SessionCloseRequest(this, callback));
  return info.This();
}

Napi::Value Session::GetClosed(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), closed);
}

// ---- Connection teardown ----

void closeAllSessions(Database& db, Teardown mode) {
  std::vector<Session*> sessions;
  sessions.swap(db.sessions);
  for (Session* session : sessions) session->dropForConnection(mode);
}

}  // namespace tarnwick
