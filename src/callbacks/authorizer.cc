// _setAuthorizer and _setAttachGate: the connection's native authorizer, which
// evaluates the declarative policy and enforces the attach gate without calling
// JavaScript, and the two queued operations that change what it enforces.
//
// Why the authorizer may read the Database fields without a lock of its own:
// SQLite calls it on whatever thread prepares (or re-prepares) a statement, always
// inside sqlite3_prepare*/sqlite3_step, which hold the connection's SQLite mutex.
// The fields are written only
//   - by the two operations below, which are exclusive and run inside their start
//     step on the JavaScript thread, so they run only while `pending` is 0: no
//     operation of the connection, and so no statement step that could re-prepare,
//     is in flight (statement operations count in `pending` too); and they hold the
//     connection's SQLite mutex around the whole change, so even SQLite work that
//     bypassed the queue could not observe half of it;
//   - by the destructor, after sqlite3_set_authorizer has taken the authorizer out
//     under that mutex.
// A policy object is never modified once installed; a replacement is a new object,
// and the old one is freed only after the new one is in place. (An atomically
// swapped shared_ptr would cost a locked reference count on every authorizer call,
// of which a single prepare makes one per column read, to guard against an overlap
// that the scheduling rule already excludes.)
#include <memory>

#include "callbacks/attach_gate.h"
#include "callbacks/authorizer_policy.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"
#include "database/js_thread_operation.h"
#include "database/teardown.h"

namespace tarnwick {
namespace {

// Actions for which SQLite gives IGNORE no safe meaning, so that IGNORE is applied
// as DENY:
//   ATTACH, DETACH          the statement would run on against a database list
//                           other than the one it names; VACUUM, whose own ATTACH
//                           would be skipped, then uses a slot that was never set
//   TRANSACTION, SAVEPOINT  a skipped COMMIT or ROLLBACK reports success while the
//                           transaction stays open (or its changes stay)
//   DELETE                  SQLite deletes anyway (IGNORE only turns off truncation)
//   CREATE_VTABLE           SQLite creates the table anyway
bool ignoreMeansDeny(int action) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_DELETE:
    case SQLITE_CREATE_VTABLE:
      return true;
    default:
      return false;
  }
}

// The native authorizer; `context` is the Database. Runs on the preparing thread.
int authorize(void* context, int action, const char* arg1, const char* arg2,
              const char* database, const char* trigger) {
  const Database* db = static_cast<const Database*>(context);
  if (db->attachGateEnabled) {
    bool uriFileNames = (db->openFlags & SQLITE_OPEN_URI) != 0;
    if (action == SQLITE_ATTACH && !attachPathAllowed(arg1, uriFileNames, db->attachPaths)) {
      return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && isFileSystemPragma(arg1, arg2)) return SQLITE_DENY;
  }
  if (db->authorizerPolicy == nullptr) return SQLITE_OK;
  int verdict = db->authorizerPolicy->decide(action, {arg1, arg2, database, trigger});
  if (verdict == SQLITE_IGNORE && ignoreMeansDeny(action)) return SQLITE_DENY;
  return verdict;
}

// Installs the authorizer while a policy or the gate needs it, removes it otherwise.
// Called on every change, also when the authorizer stays: sqlite3_set_authorizer
// expires the connection's prepared statements, so each re-prepares under the new
// rules before its next run instead of keeping what an older policy let through.
void applyAuthorizer(Database& db) {
  if (db.handle == nullptr) return;
  bool needed = db.authorizerPolicy != nullptr || db.attachGateEnabled;
  sqlite3_set_authorizer(db.handle, needed ? authorize : nullptr, needed ? &db : nullptr);
}

class PolicyRequest : public JsThreadOperation {
 public:
  PolicyRequest(Database* db, std::unique_ptr<AuthorizerPolicy> replacement)
      : JsThreadOperation(db), policy(std::move(replacement)) {}

  std::unique_ptr<AuthorizerPolicy> policy;  // JS thread; null: clear the policy

 protected:
  void run(Napi::Env) override {
    AuthorizerPolicy* previous = nullptr;
    {
      SqliteLock lock(db->handle);
      previous = db->authorizerPolicy;
      db->authorizerPolicy = policy.release();  // null clears
      applyAuthorizer(*db);
    }
    delete previous;
  }
};

class AttachGateRequest : public JsThreadOperation {
 public:
  AttachGateRequest(Database* db, bool on, std::vector<std::string> paths)
      : JsThreadOperation(db), enabled(on), allowed(std::move(paths)) {}

  const bool enabled;
  std::vector<std::string> allowed;  // JS thread

 protected:
  void run(Napi::Env) override {
    SqliteLock lock(db->handle);
    db->attachGateEnabled = enabled;
    db->attachPaths.swap(allowed);  // the old list leaves with the request
    applyAuthorizer(*db);
  }
};

}  // namespace

Napi::Value Database::SetAuthorizer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::unique_ptr<AuthorizerPolicy> policy;
  bool clear = info.Length() < 1 || info[0].IsNull() || info[0].IsUndefined();
  if (!clear) {
    if (!info[0].IsNumber() || info.Length() < 2 || !info[1].IsArray()) {
      return throwTypeError(env, "authorizer policy must be a decision constant and a rule array");
    }
    policy = std::make_unique<AuthorizerPolicy>();
    if (!readAuthorizerPolicy(env, info[0], info[1].As<Napi::Array>(), *policy)) {
      return env.Null();
    }
  }
  schedule(std::make_unique<PolicyRequest>(this, std::move(policy)));
  return info.This();
}

Napi::Value Database::SetAttachGate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool enabled = false;
  std::vector<std::string> allowed;
  if (!readAttachGate(info, enabled, allowed)) return env.Null();
  schedule(std::make_unique<AttachGateRequest>(this, enabled, std::move(allowed)));
  return info.This();
}

// close() leaves the authorizer in place: sqlite3_close takes it down with the
// connection when it succeeds, and when it fails (statements still open) the
// connection stays open and must keep its policy and its attach gate rather than
// silently accept any ATTACH. Only the destructor takes it out and frees it.
void removeAuthorizer(Database& db) {
  if (!db.destroying) return;
  if (db.handle != nullptr && (db.authorizerPolicy != nullptr || db.attachGateEnabled)) {
    sqlite3_set_authorizer(db.handle, nullptr, nullptr);
  }
  delete db.authorizerPolicy;
  db.authorizerPolicy = nullptr;
  db.attachGateEnabled = false;
  db.attachPaths.clear();
}

}  // namespace tarnwick
