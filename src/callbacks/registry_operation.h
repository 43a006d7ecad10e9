// RegistryOperation: an exclusive connection operation that runs entirely on the
// JavaScript thread, in its start step (registering, removing and replacing
// JavaScript callbacks). Being exclusive, it starts only when nothing else of the
// connection is in flight, so no worker is inside SQLite on this connection while
// it changes what SQLite calls.
#pragma once

#include <string>
#include <vector>

#include "database/work_request.h"

namespace tarnwick {

class RegistryOperation : public WorkRequest {
 public:
  explicit RegistryOperation(Database* db, bool requeueWhileMidCall = false)
      : WorkRequest(db, Napi::Function()), requeueWhileMidCall_(requeueWhileMidCall) {}

  // The StartFn to schedule it with (exclusive).
  static void start(WorkRequest* request);

 protected:
  // JS thread, handle scope open. Errors to report go to reportError(); they are
  // emitted after run() returned, when the operation's changes are complete.
  virtual void run(Napi::Env env) = 0;
  // Records a connection error event: code and text as SQLite reported them.
  void reportError(int code, std::string text) { errors_.push_back({code, std::move(text)}); }
  // Records a connection error event for `code` with the connection's current
  // sqlite3_errmsg.
  void reportSqliteError(int code);

 private:
  struct Failure {
    int code;
    std::string text;
  };
  const bool requeueWhileMidCall_;
  std::vector<Failure> errors_;
};

// JS thread: creates the connection's JsCallChannel if it has none. False when that
// failed (the caller reports SQLITE_NOMEM).
bool ensureCallChannel(Database& db);

}  // namespace tarnwick
