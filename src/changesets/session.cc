// The Session class: construction (creation queued as an exclusive connection
// operation), the session queue, changeset/patchset/close, destruction, and the
// dropping of every session when the connection closes or is destroyed.
#include "changesets/session.h"

#include <algorithm>
#include <memory>

#include "changesets/image_bytes.h"
#include "core/errors.h"
#include "core/registration.h"
#include "core/wrapped_class.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "database/teardown.h"
#include "database/operations/handle_release.h"

namespace tarnwick {

// ---- Requests ----

// Creation: exclusive on the connection's queue; the worker holds the connection's
// mutex while it creates the session and attaches it to the tables.
class SessionCreateRequest : public OpenRequest<Session> {
 public:
  SessionCreateRequest(Session* opened, Napi::Function callback, std::string databaseName,
                       std::string tableName, bool indirectFlag)
      : OpenRequest<Session>(opened, callback, "tarnwick.Session.Create", true),
        dbName(std::move(databaseName)),
        table(std::move(tableName)),
        indirect(indirectFlag) {}

  ~SessionCreateRequest() override {
    // Only at environment teardown does a worker's result stay unclaimed.
    if (created != nullptr) sqlite3session_delete(created);
    if (owner != nullptr) owner->creation = nullptr;
  }

 protected:
  // A "preupdate" listener registered since the constructor ran, or a connection
  // close that dropped the session while its creation was still queued, fails the
  // creation without a worker step.
  void startStep(OwnedOperation self) override {
    dispatched = true;
    if (!db->hooks().preupdateEnabled && !owner->terminal()) {
      WorkRequest::startStep(std::move(self));
      return;
    }
    const char* text =
        db->hooks().preupdateEnabled
            ? "cannot create a session while a 'preupdate' listener is registered on this "
              "connection"
            : "Session is already closed";
    status = SQLITE_MISUSE;
    message = text;
    completeInStartStep();
  }

  void execute() override {
    SqliteLock lock(db->handle());
    sqlite3_session* handle = nullptr;
    status = sqlite3session_create(db->handle(), dbName.c_str(), &handle);
    if (status == SQLITE_OK && indirect) sqlite3session_indirect(handle, 1);
    // An empty table name records every table of the database.
    if (status == SQLITE_OK) {
      status = sqlite3session_attach(handle, table.empty() ? nullptr : table.c_str());
    }
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle());
      if (handle != nullptr) sqlite3session_delete(handle);
      handle = nullptr;
    }
    created = handle;
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    OpenRequest<Session>::settle(env, outcome);
    if (status == SQLITE_OK) {
      owner->handle = created;
      created = nullptr;
      owner->state = ChildState::Open;
    } else {
      owner->markClosed();
    }
  }

 private:
  const std::string dbName;
  const std::string table;
  const bool indirect;
  sqlite3_session* created = nullptr;  // written by the worker, claimed at completion
};

namespace {

class SessionChangesetRequest : public Session::Operation {
 public:
  SessionChangesetRequest(Session* owner, Napi::Function callback, bool patch)
      : Session::Operation(owner, callback, "tarnwick.Session.Changeset"), patchset(patch) {}

  ~SessionChangesetRequest() override { sqlite3_free(bytes); }

 protected:
  void execute() override {
    sqlite3_session* handle = owner->handle;
    sqlite3* connection = owner->db->handle();
    if (handle == nullptr) {
      status = SQLITE_MISUSE;
      message = "Session is already closed";
      return;
    }
    SqliteLock lock(connection);
    status = patchset ? sqlite3session_patchset(handle, &size, &bytes)
                      : sqlite3session_changeset(handle, &size, &bytes);
    if (status != SQLITE_OK) {
      // The session finalizes its own statements, which can clear the connection's
      // error (a refused read: "not an error").
      message = sqlite3_errcode(connection) != SQLITE_OK ? sqlite3_errmsg(connection)
                                                        : sqlite3_errstr(status);
      sqlite3_free(bytes);
      bytes = nullptr;
      size = 0;
    }
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    ChildOperation<Session>::settle(env, outcome);
    if (status != SQLITE_OK || callback.IsEmpty()) return;
    Napi::Value result = bytesToJs(env, bytes, static_cast<size_t>(size));
    bytes = nullptr;
    if (result.IsEmpty()) {
      callback.release(env, nullptr);  // the conversion's exception propagates instead
      return;
    }
    outcome.add(result);
  }

 private:
  const bool patchset;
  void* bytes = nullptr;       // produced by SQLite on the worker
  int size = 0;
};

class SessionCloseRequest : public Session::Operation {
 public:
  SessionCloseRequest(Session* owner, Napi::Function callback)
      : Session::Operation(owner, callback, "tarnwick.Session.Close") {}

  bool usesConnection() const override { return false; }

 protected:
  void execute() override {
    if (owner->handle != nullptr) sqlite3session_delete(owner->handle);
    owner->handle = nullptr;
  }

  // A close never fails.
  void settle(Napi::Env, Outcome&) override { owner->markClosed(); }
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
  throwWithCode(info.Env(), ErrorClass::TypeError, kConstructCallRequired,
                       "Use the new operator to create new Session objects");
  return Napi::Value();
}

Session::Session(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Session>(info), ChildObject(info.Env(), ChildKind::Session, false) {
  if (refuseCallWithoutNew<Session>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<Session>::IsEmpty()) return;
  Napi::Env env = info.Env();
  Database* database = unwrapArgument<Database>(info, 0, "Database object expected");
  if (database == nullptr) return;
  if (!checkArguments(info, {{1, ArgumentType::String, "Database name expected"},
                             {2, ArgumentType::String,
                              "Table name expected (empty string records all tables)"},
                             {3, ArgumentType::Boolean, "Indirect flag expected"}})) {
    return;
  }
  Napi::Function callback;
  if (!readConstructorCallback(info, 4, callback)) return;
  // The session extension takes over SQLite's single pre-update hook.
  if (database->hooks().preupdateEnabled) {
    throwError(env, kPreupdateListenerMessage);
    return;
  }

  if (!setUp(info, kClassId, database, {"db", "table", "indirect"})) return;
  auto request = std::make_unique<SessionCreateRequest>(
      this, callback, utf8UpToNul(info[1].As<Napi::String>()),
      utf8UpToNul(info[2].As<Napi::String>()), info[3].As<Napi::Boolean>().Value());
  creation = request.get();
  db->schedule(std::move(request));
}

Session::~Session() {
  destroying = true;
  // Only at environment teardown can the creation still be queued behind us.
  if (creation != nullptr) creation->owner = nullptr;
  creation = nullptr;
  // Queued operations keep the session alive, so there are none left except at
  // environment teardown; nothing may be called then (also those in the
  // connection's queues, whose connection may be destroyed after it).
  queue.drop();
  if (db != nullptr) db->takeQueuedOf(ownerKey(this), nullptr);
  if (db == nullptr) return;
  if (handle != nullptr) {
    sqlite3_session* doomed = handle;
    handle = nullptr;
    releaseWhenSafe(db, [doomed] { sqlite3session_delete(doomed); });
  }
  markClosed();
  leaveChildList();
  db = nullptr;
}

// ---- Queue ----

void Session::failQueue() {
  queue.failWithMisuse(Env(), Value(), "Session is already closed", true);
}

// ---- State changes ----

void Session::markClosed() { markStateClosed(); }

void Session::connectionGoing(Teardown mode) {
  if (handle != nullptr) sqlite3session_delete(handle);
  handle = nullptr;
  markStateClosed();
  if (mode == Teardown::Destructor) {
    // The connection is being collected: nothing may be delivered, and the
    // session no longer refers to it.
    queue.drop();
    db = nullptr;
  }
}

void Session::openNeverRan() {
  markClosed();
  failQueue();
}

// ---- Members ----

Napi::Value Session::scheduleChangeset(const Napi::CallbackInfo& info, bool patchset) {
  Napi::Env env = info.Env();
  Napi::Function callback;
  if (!readOptionalCallback(info, 0, callback)) return env.Null();
  scheduleSerial(std::make_unique<SessionChangesetRequest>(this, callback, patchset));
  return info.This();
}

Napi::Value Session::Changeset(const Napi::CallbackInfo& info) {
  return scheduleChangeset(info, false);
}

Napi::Value Session::Patchset(const Napi::CallbackInfo& info) {
  return scheduleChangeset(info, true);
}

Napi::Value Session::Close(const Napi::CallbackInfo& info) {
  return closeChild<Session, SessionCloseRequest>(info, this);
}

Napi::Value Session::GetClosed(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), terminal());
}

}  // namespace tarnwick
