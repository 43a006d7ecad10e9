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
// (A compile or step that must expire the connection's statements installs the same
// authorizer with the same argument again, on its own thread under that mutex; it
// changes none of these fields.)
// A policy object is never modified once installed; a replacement is a new object,
// and the old one is freed only after the new one is in place. (An atomically
// swapped shared_ptr would cost a locked reference count on every authorizer call,
// of which a single prepare makes one per column read, to guard against an overlap
// that the scheduling rule already excludes.)
#include <memory>

#include "callbacks/attach_gate.h"
#include "callbacks/authorizer_scope.h"
#include "callbacks/authorizer_policy.h"
#include "callbacks/policy_arguments.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/js_thread_operation.h"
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

// Column reads and function calls, for which IGNORE puts a NULL in place of the value.
bool substitutesNull(int action) { return action == SQLITE_READ || action == SQLITE_FUNCTION; }

// What an IGNORE verdict of the policy becomes for the SQL being compiled.
int applyIgnore(const Database* db, void* context, int action) {
  if (ignoreMeansDeny(action)) return SQLITE_DENY;
  AuthorizerScope* scope = AuthorizerScope::current();
  // SQL that SQLite or an extension compiles on its own (changeset application,
  // statistics loading, ...): each part of it matters.
  if (scope == nullptr || scope->connection != db->handle()) return SQLITE_DENY;
  if (scope->stepping != nullptr) {
    // Compiled while the statement runs: VACUUM's copy, full-text index upkeep.
    if (sqlite3_stmt_busy(scope->stepping)) return SQLITE_DENY;
    // The statement re-prepares before it runs again; a writer must not store NULLs.
    if (substitutesNull(action) && !sqlite3_stmt_readonly(scope->stepping)) return SQLITE_DENY;
  } else if (substitutesNull(action)) {
    if (scope->refuseNullSubstitution) return SQLITE_DENY;
    scope->substitutedNull = true;
  }
  if (!substitutesNull(action)) scope->skippedFor = context;
  return SQLITE_IGNORE;
}

// The native authorizer; `context` is the Database. Runs on the preparing thread.
int authorize(void* context, int action, const char* arg1, const char* arg2,
              const char* database, const char* trigger) {
  const Database* db = static_cast<const Database*>(context);
  if (db->authorizer().attachGateEnabled) {
    bool uriFileNames = (db->openFlags() & SQLITE_OPEN_URI) != 0;
    if (action == SQLITE_ATTACH && !attachPathAllowed(arg1, uriFileNames, db->authorizer().attachPaths)) {
      return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && isFileSystemPragma(arg1, arg2)) return SQLITE_DENY;
  }
  const AuthorizerPolicy* policy = db->authorizer().policy;
  if (policy == nullptr) return SQLITE_OK;
  int verdict = policy->decide(action, {arg1, arg2, database, trigger});
  if (verdict == SQLITE_IGNORE) verdict = applyIgnore(db, context, action);
  if (verdict != SQLITE_OK) return verdict;
  switch (action) {
    case SQLITE_ANALYZE:
      // sqlite_stat4 keeps sample index keys, values of the table: a table whose
      // reads the policy denies or ignores is left out of ANALYZE (a skip, also
      // inside PRAGMA optimize, so the other tables are still analyzed).
      return policy->restrictsReads(arg1, database) ? SQLITE_IGNORE : SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      // arg1 is the database, arg2 the table. Rules match names: a renamed table
      // or column would leave the rules that name it behind.
      return policy->guardsTableName(arg2, arg1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      // The check looks up parent keys without asking the authorizer: a child
      // table of candidate values would show which are in a protected table.
      return arg1 != nullptr && sqlite3_stricmp(arg1, "foreign_key_check") == 0 &&
                     policy->restrictsSomeRead()
                 ? SQLITE_DENY
                 : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Installs the authorizer while a policy or the gate needs it, removes it otherwise.
// Called on every change, also when the authorizer stays: sqlite3_set_authorizer
// expires the connection's prepared statements, so each re-prepares under the new
// rules before its next run instead of keeping what an older policy let through.
void applyAuthorizer(Database& db) {
  if (db.handle() == nullptr) return;
  bool needed = db.authorizer().policy != nullptr || db.authorizer().attachGateEnabled;
  sqlite3_set_authorizer(db.handle(), needed ? authorize : nullptr, needed ? &db : nullptr);
}

// While a policy is installed the connection is defensive: no PRAGMA
// writable_schema (an UPDATE of sqlite_schema renames a table past every rule, or
// rewrites what a view reads), no writes to sqlite_dbpage or to the shadow tables
// of virtual tables. The setting the connection had before comes back with the
// removal of the policy. Caller holds the connection's SQLite mutex.
void keepDefensive(Database& db, bool installedBefore, bool installedNow) {
  if (db.handle() == nullptr || installedBefore == installedNow) return;
  if (installedNow) {
    int before = 0;
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &before);
    db.authorizer().defensiveBefore = before != 0;
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  } else {
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, db.authorizer().defensiveBefore ? 1 : 0,
                      nullptr);
  }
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
      SqliteLock lock(db->handle());
      previous = db->authorizer().policy;
      db->authorizer().policy = policy.release();  // null clears
      keepDefensive(*db, previous != nullptr, db->authorizer().policy != nullptr);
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
    SqliteLock lock(db->handle());
    db->authorizer().attachGateEnabled = enabled;
    db->authorizer().attachPaths.swap(allowed);  // the old list leaves with the request
    applyAuthorizer(*db);
  }
};

}  // namespace

namespace {
thread_local AuthorizerScope* innermostScope = nullptr;

// A virtual table that connects while a statement compiles (R*Tree does so) compiles
// statements of its own inside that compile, where they would keep a skip meant
// for the user's SQL: an INSERT into its index that does nothing. When a skip was
// handed out and statements other than `own` appeared since `newest`, every
// statement of the connection is expired (installing the authorizer again does
// that), so those re-prepare while they run, where IGNORE is DENY.
void expireIfCompiledAlongside(const AuthorizerScope& scope, sqlite3_stmt* newest,
                               sqlite3_stmt* own) {
  if (scope.skippedFor == nullptr) return;
  for (sqlite3_stmt* s = sqlite3_next_stmt(scope.connection, nullptr); s != nullptr && s != newest;
       s = sqlite3_next_stmt(scope.connection, s)) {
    if (s != own) {
      sqlite3_set_authorizer(scope.connection, authorize, scope.skippedFor);
      return;
    }
  }
}
}  // namespace

AuthorizerScope::AuthorizerScope(sqlite3* db, sqlite3_stmt* statement)
    : connection(db), stepping(statement), outer(innermostScope) {
  innermostScope = this;
}

AuthorizerScope::~AuthorizerScope() { innermostScope = outer; }

AuthorizerScope* AuthorizerScope::current() { return innermostScope; }

int prepareAuthorized(sqlite3* connection, const char* sql, int bytes, sqlite3_stmt** statement,
                      const char** tail) {
  AuthorizerScope scope(connection, nullptr);
  sqlite3_stmt* newest = sqlite3_next_stmt(connection, nullptr);
  int status = sqlite3_prepare_v2(connection, sql, bytes, statement, tail);
  expireIfCompiledAlongside(scope, newest, *statement);
  if (status == SQLITE_OK && scope.substitutedNull && *statement != nullptr &&
      !sqlite3_stmt_readonly(*statement)) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
    scope.refuseNullSubstitution = true;
    status = sqlite3_prepare_v2(connection, sql, bytes, statement, tail);
  }
  return status;
}

int stepAuthorized(sqlite3_stmt* statement, bool policyInstalled) {
  AuthorizerScope scope(sqlite3_db_handle(statement), statement);
  if (!policyInstalled) return sqlite3_step(statement);
  sqlite3_stmt* newest = sqlite3_next_stmt(scope.connection, nullptr);
  int status = sqlite3_step(statement);
  expireIfCompiledAlongside(scope, newest, statement);
  return status;
}

Napi::Value setAuthorizerPolicy(Database& db, const Napi::CallbackInfo& info) {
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
  db.schedule(std::make_unique<PolicyRequest>(&db, std::move(policy)));
  return info.This();
}

Napi::Value setAttachGate(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool enabled = false;
  std::vector<std::string> allowed;
  if (!readAttachGate(info, enabled, allowed)) return env.Null();
  db.schedule(std::make_unique<AttachGateRequest>(&db, enabled, std::move(allowed)));
  return info.This();
}

// close() leaves the authorizer in place: sqlite3_close takes it down with the
// connection when it succeeds, and when it fails (statements still open) the
// connection stays open and must keep its policy and its attach gate rather than
// silently accept any ATTACH. Only the destructor takes it out and frees it.
void removeAuthorizer(Database& db) {
  if (!db.isDestroying()) return;
  if (db.handle() != nullptr && (db.authorizer().policy != nullptr || db.authorizer().attachGateEnabled)) {
    sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  }
  delete db.authorizer().policy;
  db.authorizer().policy = nullptr;
  db.authorizer().attachGateEnabled = false;
  db.authorizer().attachPaths.clear();
}

}  // namespace tarnwick
