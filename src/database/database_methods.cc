// The Database methods whose work belongs to another subsystem: the hooks and
// settings of configure(), JavaScript functions, collations and tables, the
// authorizer, the progress handler, changesets, database images, and the
// connection's list of statements. Each is a direct call of its subsystem's function
// (database/database_methods.h, Statement for the list), which reads the arguments
// and schedules the operation beside the records it changes.
//
// They are gathered here, in one file, rather than beside the connection's own
// methods in database.cc, exec.cc and ordering.cc: those hold the state machine and
// the queue, and a table of forwards among them would hide it. With this file every
// Database:: definition is in this folder, so that what db.x() does is found from
// here in one step.
//
// JavaScript thread only.
#include "database/database_methods.h"

#include "statement/statement.h"

namespace tarnwick {

// ---- Events ----

Napi::Value Database::Configure(const Napi::CallbackInfo& info) { return configureConnection(*this, info); }

// ---- JavaScript functions, aggregates, collations and tables ----

Napi::Value Database::RegisterFunction(const Napi::CallbackInfo& info) { return registerFunction(*this, info); }

Napi::Value Database::RegisterAggregate(const Napi::CallbackInfo& info) { return registerAggregate(*this, info); }

Napi::Value Database::RegisterCollation(const Napi::CallbackInfo& info) { return registerCollation(*this, info); }

Napi::Value Database::RemoveFunction(const Napi::CallbackInfo& info) { return removeFunction(*this, info); }

Napi::Value Database::RemoveCollation(const Napi::CallbackInfo& info) { return removeCollation(*this, info); }

Napi::Value Database::RegisterTable(const Napi::CallbackInfo& info) { return registerTable(*this, info); }

// ---- The authorizer ----

Napi::Value Database::SetAuthorizer(const Napi::CallbackInfo& info) { return setAuthorizerPolicy(*this, info); }

Napi::Value Database::SetAttachGate(const Napi::CallbackInfo& info) { return setAttachGate(*this, info); }

// ---- The progress handler ----

Napi::Value Database::Cancellable(const Napi::CallbackInfo& info) { return makeCancellable(*this, info); }

Napi::Value Database::CancelRunning(const Napi::CallbackInfo& info) { return cancelRunning(*this, info); }

Napi::Value Database::ProgressFlag(const Napi::CallbackInfo& info) { return setProgressToken(*this, info); }

Napi::Value Database::ProgressCallback(const Napi::CallbackInfo& info) { return setProgressCallback(*this, info); }

// ---- Changesets and database images ----

Napi::Value Database::ApplyChangeset(const Napi::CallbackInfo& info) { return applyChangeset(*this, info); }

Napi::Value Database::SerializeToBytes(const Napi::CallbackInfo& info) { return serializeToBytes(*this, info); }

Napi::Value Database::Deserialize(const Napi::CallbackInfo& info) { return deserializeImage(*this, info); }

// ---- The connection's statements ----

void Database::addStatement(Statement* statement) { statement->linkInto(statements); }

void Database::removeStatement(Statement* statement) { statement->unlinkFrom(statements); }

void Database::detachStatements() { Statement::forgetDatabaseOfAll(statements); }

}  // namespace tarnwick
