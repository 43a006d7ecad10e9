// JsThreadOperation: a connection operation with no worker step. Its start step does
// all the work on the JavaScript thread: registering, removing and replacing
// JavaScript callbacks, changing the authorizer, calling one of SQLite's setters,
// releasing a SQLite object (database/operations/handle_release.h).
// Scheduled exclusive, it starts only when nothing else of the connection is in
// flight, so no worker is inside SQLite on this connection while it changes what
// SQLite calls.
//
// What such a step calls takes the connection's SQLite mutex, which the step holds
// throughout. While a worker may hold that mutex waiting, for this thread (a
// JavaScript callback mid-call) or for a lock held elsewhere (the busy handler), the
// step must not run: it hands itself back to the end of the queue as exclusive and
// runs once nothing is in flight.
#pragma once

#include <string>
#include <vector>

#include "database/operations/work_request.h"

namespace tarnwick {

class JsThreadOperation : public WorkRequest {
 public:
  explicit JsThreadOperation(Database* db, bool exclusive = true)
      : WorkRequest(db, Napi::Function(), nullptr, exclusive) {}

 protected:
  void startStep(OwnedOperation self) override;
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
  std::vector<Failure> errors_;
};

}  // namespace tarnwick
