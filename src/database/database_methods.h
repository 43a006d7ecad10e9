// What each subsystem does for a method of the JavaScript Database class. The
// Database:: entry points (database/database_methods.cc) forward to these; each
// subsystem defines its own in its folder, beside the records and the queued
// operations it owns. Each reads the method's arguments, throws for a bad one
// (returning an empty value or null as the entry point would) and schedules its
// operation; it returns what the method returns (the database object).
//
// JavaScript thread only.
#pragma once

#include "database/database.h"

namespace tarnwick {

// ---- Events (events/configure.cc) ----
// configure(option, value, value2): the busy timeout, a run-time limit, the integer
// mode or one of the hooks delivered as events.
Napi::Value configureConnection(Database& db, const Napi::CallbackInfo& info);

// ---- JavaScript functions, aggregates and collations (callbacks/function_registry.cc) ----
// _registerFunction(name, count, flags, fn)
Napi::Value registerFunction(Database& db, const Napi::CallbackInfo& info);
// _registerAggregate(name, count, flags, start, step, result, inverse?): an aggregate,
// or a window function when `inverse` is given.
Napi::Value registerAggregate(Database& db, const Napi::CallbackInfo& info);
// _registerCollation(name, comparator)
Napi::Value registerCollation(Database& db, const Napi::CallbackInfo& info);
// _removeFunction(name) and _removeCollation(name)
Napi::Value removeFunction(Database& db, const Napi::CallbackInfo& info);
Napi::Value removeCollation(Database& db, const Napi::CallbackInfo& info);

// ---- JavaScript tables (callbacks/js_table.cc) ----
// _registerTable(name, columns, types, parameters, rows, directOnly, integerMode)
Napi::Value registerTable(Database& db, const Napi::CallbackInfo& info);

// ---- The native authorizer (callbacks/authorizer.cc) ----
// _setAuthorizer(decision, rules) installs a policy; no argument, null or undefined
// removes it.
Napi::Value setAuthorizerPolicy(Database& db, const Napi::CallbackInfo& info);
// _setAttachGate(enabled, allowedPaths)
Napi::Value setAttachGate(Database& db, const Napi::CallbackInfo& info);

// ---- The progress handler (callbacks/progress.cc) ----
// _cancellable(): from then on _cancelRunning() can stop what runs.
Napi::Value makeCancellable(Database& db, const Napi::CallbackInfo& info);
// _cancelRunning(on): while on, every step fails at its next progress check.
Napi::Value cancelRunning(Database& db, const Napi::CallbackInfo& info);
// _progressFlag(token, period): a cancellation token (an Int32Array over a
// SharedArrayBuffer), or none.
Napi::Value setProgressToken(Database& db, const Napi::CallbackInfo& info);
// _progressCallback(period, fn): a JavaScript progress callback, or none.
Napi::Value setProgressCallback(Database& db, const Napi::CallbackInfo& info);

// ---- Changesets (changesets/apply_changeset.cc) ----
// _applyChangeset(changeset, decision, conflict?, filter?, callback?)
Napi::Value applyChangeset(Database& db, const Napi::CallbackInfo& info);

// ---- Database images (transfer/database_image.cc) ----
// _serializeToBytes(schema, callback?)
Napi::Value serializeToBytes(Database& db, const Napi::CallbackInfo& info);
// _deserialize(bytes, flags, callback?)
Napi::Value deserializeImage(Database& db, const Napi::CallbackInfo& info);

}  // namespace tarnwick
