// The connection's JavaScript functions, aggregates, window functions and
// collations: the work of the five Database methods that register and remove them
// (database/database_methods.h), their queued operations, and their removal when
// the connection closes or is destroyed.
//
// Registrations that SQLite has dropped (overwritten by a later registration of the
// same name and argument count) are released on the JavaScript thread right after
// the SQLite call that dropped them, and stay in their list, marked released, until
// the next registry operation purges them.
#include <algorithm>

#include "callbacks/js_call_channel.h"
#include "callbacks/js_callback_registration.h"
#include "callbacks/sqlite_callbacks.h"
#include "core/errors.h"
#include "core/text.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/js_thread_operation.h"
#include "database/teardown.h"

namespace tarnwick {
namespace {

using RegistrationList = std::vector<JsCallbackRegistration*>;

// Encoding bits of SQLite's function flags. The module always registers UTF-8; other
// encoding bits in the caller's flags would register a variant that removal (which
// names UTF-8) could never take away again.
constexpr int32_t kEncodingBits = 0x0f;

// Frees and drops every released entry of `list`.
void purge(RegistrationList& list) {
  auto released = [](JsCallbackRegistration* reg) {
    if (!reg->isReleased()) return false;
    reg->dropFromConnection();
    return true;
  };
  list.erase(std::remove_if(list.begin(), list.end(), released), list.end());
}

void purgeBoth(Database& db) {
  purge(db.callbacks().functions);
  purge(db.callbacks().collations);
}

// Finishes the release of entries that SQLite dropped during the last SQLite call.
void finishDroppedReleases(Database& db) {
  for (RegistrationList* list : {&db.callbacks().functions, &db.callbacks().collations}) {
    for (JsCallbackRegistration* reg : *list) {
      if (reg->isReleased()) reg->release();
    }
  }
}

int removeFromSqlite(sqlite3* handle, const JsCallbackRegistration& reg) {
  if (reg.isCollation) {
    return sqlite3_create_collation_v2(handle, reg.name.c_str(), SQLITE_UTF8, nullptr, nullptr,
                                       nullptr);
  }
  return sqlite3_create_function_v2(handle, reg.name.c_str(), reg.argumentCount, SQLITE_UTF8,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
}

enum class RegisterKind { Scalar, Aggregate, Window, Collation };

class RegisterOperation : public JsThreadOperation {
 public:
  RegisterOperation(Database* db, RegisterKind registerKind, std::string sqlName, int32_t count,
                    int32_t sqlFlags)
      : JsThreadOperation(db), kind(registerKind), name(std::move(sqlName)), argumentCount(count),
        flags(sqlFlags) {}

  const RegisterKind kind;
  const std::string name;
  const int32_t argumentCount;
  const int32_t flags;
  Napi::FunctionReference main, start, step, result, inverse;

 protected:
  void run(Napi::Env) override {
    purgeBoth(*db);
    if (!ensureCallChannel(*db)) {
      reportError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
      return;
    }
    bool collation = kind == RegisterKind::Collation;
    auto* reg = new JsCallbackRegistration(db, name, collation ? 0 : argumentCount, collation);
    reg->main = std::move(main);
    reg->start = std::move(start);
    reg->step = std::move(step);
    reg->result = std::move(result);
    reg->inverse = std::move(inverse);
    reg->holdThroughConnection();
    reg->holdForSqlite();
    int code = registerInSqlite(*reg);
    if (code != SQLITE_OK) {
      reportSqliteError(code);
      // Functions: SQLite has called the destructor. Collations: it does not.
      if (collation) reg->sqliteRefused();
      reg->dropFromConnection();
    } else {
      (collation ? db->callbacks().collations : db->callbacks().functions).push_back(reg);
    }
    finishDroppedReleases(*db);
  }

 private:
  int registerInSqlite(JsCallbackRegistration& reg) {
    sqlite3* handle = db->handle();
    const char* sqlName = reg.name.c_str();
    int textRep = (flags & ~kEncodingBits) | SQLITE_UTF8;
    switch (kind) {
      case RegisterKind::Scalar:
        return sqlite3_create_function_v2(handle, sqlName, argumentCount, textRep, &reg,
                                          scalarCallback, nullptr, nullptr,
                                          JsCallbackRegistration::sqliteDestructor);
      case RegisterKind::Aggregate:
        return sqlite3_create_function_v2(handle, sqlName, argumentCount, textRep, &reg, nullptr,
                                          stepCallback, finalCallback,
                                          JsCallbackRegistration::sqliteDestructor);
      case RegisterKind::Window:
        return sqlite3_create_window_function(handle, sqlName, argumentCount, SQLITE_UTF8, &reg,
                                              stepCallback, finalCallback, valueCallback,
                                              inverseCallback,
                                              JsCallbackRegistration::sqliteDestructor);
      case RegisterKind::Collation:
        // With a destructor, so that SQLite says when it stops using the record
        // (replaced, removed, connection closed).
        return sqlite3_create_collation_v2(handle, sqlName, SQLITE_UTF8, &reg, collationCallback,
                                           JsCallbackRegistration::sqliteDestructor);
    }
    return SQLITE_MISUSE;
  }
};

class RemoveOperation : public JsThreadOperation {
 public:
  RemoveOperation(Database* db, bool collations, std::string sqlName)
      : JsThreadOperation(db), collation(collations), name(std::move(sqlName)) {}

  const bool collation;
  const std::string name;

 protected:
  // Every live entry of that exact name (case-sensitive; every argument count) is
  // removed from SQLite; an entry SQLite refuses to remove stays. Released entries
  // are dropped on the way.
  void run(Napi::Env) override {
    RegistrationList& list = collation ? db->callbacks().collations : db->callbacks().functions;
    bool removalFailed = false;
    for (auto it = list.begin(); it != list.end();) {
      JsCallbackRegistration* reg = *it;
      if (!reg->isReleased() && reg->name == name) {
        int code = removeFromSqlite(db->handle(), *reg);
        if (code != SQLITE_OK) {
          reportSqliteError(code);
          removalFailed = true;
          ++it;
          continue;
        }
        reg->release();
      }
      if (reg->isReleased()) {
        reg->dropFromConnection();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    finishDroppedReleases(*db);
    if (!removalFailed) purgeBoth(*db);
    releaseCallChannelIfIdle(*db);
  }
};

// Name (argument 0) of the five methods: a string, taken up to its first NUL.
bool readName(const Napi::CallbackInfo& info, std::string& name) {
  if (!info[0].IsString()) {
    throwArgumentNotString(info.Env(), 0);
    return false;
  }
  name = utf8UpToNul(info[0].As<Napi::String>());
  return true;
}

// Argument count and flags (arguments 1 and 2): numbers, truncated to 32 bits.
bool readCountAndFlags(const Napi::CallbackInfo& info, int32_t& count, int32_t& flags) {
  for (size_t index : {size_t(1), size_t(2)}) {
    if (!info[index].IsNumber()) {
      throwArgumentNotInteger(info.Env(), index);
      return false;
    }
  }
  count = info[1].As<Napi::Number>().Int32Value();
  flags = info[2].As<Napi::Number>().Int32Value();
  return true;
}

bool readFunction(const Napi::CallbackInfo& info, size_t index, Napi::FunctionReference& out) {
  if (!info[index].IsFunction()) {
    throwArgumentNotFunction(info.Env(), index);
    return false;
  }
  out = Napi::Persistent(info[index].As<Napi::Function>());
  return true;
}

// Drops every entry of `list`: live ones are removed from SQLite first when the
// connection is open. On close an entry SQLite refuses to remove stays (it is still
// callable); when the connection is being destroyed it is given up anyway and its
// callbacks refuse from then on.
void dropAll(Database& db, RegistrationList& list, Teardown mode) {
  for (auto it = list.begin(); it != list.end();) {
    JsCallbackRegistration* reg = *it;
    if (!reg->isReleased() && db.handle() != nullptr &&
        removeFromSqlite(db.handle(), *reg) != SQLITE_OK && mode == Teardown::Close) {
      ++it;
      continue;
    }
    reg->dropFromConnection();
    it = list.erase(it);
  }
}

}  // namespace

void releaseUserFunctions(Database& db, Teardown mode) {
  dropAll(db, db.callbacks().functions, mode);
  dropAll(db, db.callbacks().collations, mode);
  finishDroppedReleases(db);
}

void releaseCallChannelIfIdle(Database& db) {
  if (db.callbacks().channel == nullptr || !db.callbacks().functions.empty() ||
      !db.callbacks().collations.empty() || !db.callbacks().tables.empty() ||
      db.progress().registration != nullptr) {
    return;
  }
  db.callbacks().channel->release();
  db.callbacks().channel = nullptr;
}

Napi::Value registerFunction(Database& db, const Napi::CallbackInfo& info) {
  std::string name;
  int32_t count = 0;
  int32_t flags = 0;
  Napi::FunctionReference fn;
  if (!readName(info, name) || !readCountAndFlags(info, count, flags) || !readFunction(info, 3, fn)) {
    return info.Env().Null();
  }
  auto operation = std::make_unique<RegisterOperation>(&db, RegisterKind::Scalar, std::move(name), count, flags);
  operation->main = std::move(fn);
  db.schedule(std::move(operation));
  return info.This();
}

Napi::Value registerAggregate(Database& db, const Napi::CallbackInfo& info) {
  std::string name;
  int32_t count = 0;
  int32_t flags = 0;
  Napi::FunctionReference start, step, result, inverse;
  if (!readName(info, name) || !readCountAndFlags(info, count, flags) ||
      !readFunction(info, 3, start) || !readFunction(info, 4, step) ||
      !readFunction(info, 5, result)) {
    return info.Env().Null();
  }
  bool window = !info[6].IsUndefined();
  if (window && !readFunction(info, 6, inverse)) return info.Env().Null();
  auto operation = std::make_unique<RegisterOperation>(
      &db, window ? RegisterKind::Window : RegisterKind::Aggregate, std::move(name), count, flags);
  operation->start = std::move(start);
  operation->step = std::move(step);
  operation->result = std::move(result);
  operation->inverse = std::move(inverse);
  db.schedule(std::move(operation));
  return info.This();
}

Napi::Value registerCollation(Database& db, const Napi::CallbackInfo& info) {
  std::string name;
  Napi::FunctionReference comparator;
  if (!readName(info, name) || !readFunction(info, 1, comparator)) return info.Env().Null();
  auto operation = std::make_unique<RegisterOperation>(&db, RegisterKind::Collation, std::move(name), 0, 0);
  operation->main = std::move(comparator);
  db.schedule(std::move(operation));
  return info.This();
}

Napi::Value removeFunction(Database& db, const Napi::CallbackInfo& info) {
  std::string name;
  if (!readName(info, name)) return info.Env().Null();
  db.schedule(std::make_unique<RemoveOperation>(&db, false, std::move(name)));
  return info.This();
}

Napi::Value removeCollation(Database& db, const Napi::CallbackInfo& info) {
  std::string name;
  if (!readName(info, name)) return info.Env().Null();
  db.schedule(std::make_unique<RemoveOperation>(&db, true, std::move(name)));
  return info.This();
}

}  // namespace tarnwick
