// StatementRequest: the record of every operation of a prepared statement (bind,
// get, run, all, each, reset, fetch, finalize). It holds a count on the
// statement's JavaScript object while it lives, so a statement with queued or
// running work is never collected.
#pragma once

#include <vector>

#include "core/async_operation.h"
#include "statement/statement.h"

namespace tarnwick {

class StatementRequest : public AsyncOperation {
 public:
  StatementRequest(Statement* statement, Napi::Function callback, const char* resourceName);
  ~StatementRequest() override;

  // A queued operation is being failed: hands `error` to the callback and answers
  // whether a callback took it.
  virtual bool takeError(Napi::Env env, Napi::Value error);

  // Calls the callback, when there is one, with `this` = the statement.
  void callBack(Napi::Env env, const std::vector<napi_value>& args);

  // The call supplied no parameters at all: bindings and position stay.
  bool noParameterCall() const { return parameters.empty() && !argsGiven; }
  // Worker thread, connection mutex held: restarts a no-parameter call, then
  // applies the call's bindings (which restart it themselves). False on failure.
  bool restartAndBind() {
    if (noParameterCall()) sqlite3_reset(statement->handle);
    return statement->applyBindings(parameters, argsGiven);
  }

  Statement* const statement;        // JS thread; the worker uses its SQLite fields
  Napi::FunctionReference callback;  // JS thread; empty without a function
  ParameterPack parameters;  // gathered at call time; moved into the statement
  bool argsGiven = false;             // parameter arguments were supplied
  const char* const resourceName;     // "tarnwick.Statement.<Operation>"
  const RowMode rowMode;              // row shape asked for when the call was made
  const bool resetAfterStep;          // get/run: reset once the step's results are read

 protected:
  void execute() override {}
  // Delivers the outcome, then ends the operation (also when delivery threw).
  void complete(Napi::Env env) final;
  virtual void deliver(Napi::Env) {}
};

// Common start step: locks the statement, counts the operation in the
// connection's `pending` and queues its worker step.
void startStatementOp(StatementRequest* request);

// Reads a call of the form (...parameters, callback?) from info[first .. count-1]:
// a trailing function is the callback, the rest are gathered as parameters. False
// after throwing (the converter's error, or "Data type is not supported").
struct CallArguments {
  Napi::Function callback;
  ParameterPack parameters;
  bool argsGiven = false;
};
bool readCallArguments(const Napi::CallbackInfo& info, size_t first, size_t count,
                       CallArguments& out);

// Moves the gathered arguments into a new request.
template <typename Request, typename... Extra>
Request* makeRequest(Statement* statement, CallArguments& arguments, Extra&&... extra) {
  auto* request = new Request(statement, arguments.callback, std::forward<Extra>(extra)...);
  request->parameters = std::move(arguments.parameters);
  request->argsGiven = arguments.argsGiven;
  return request;
}

}  // namespace tarnwick
