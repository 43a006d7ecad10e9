// The callbacks SQLite calls for JavaScript user functions, aggregates, window
// functions and collations. They run on whichever thread steps the statement and
// reach JavaScript through the connection's JsCallChannel; each refuses instead of
// posting when the JavaScript thread could not answer (it is itself inside SQLite in
// a synchronous method, or the registration is gone).
#pragma once

#include "core/napi_setup.h"
#include "values/sql_value.h"

namespace tarnwick {

void scalarCallback(sqlite3_context* context, int argc, sqlite3_value** argv);
void stepCallback(sqlite3_context* context, int argc, sqlite3_value** argv);
void inverseCallback(sqlite3_context* context, int argc, sqlite3_value** argv);
void finalCallback(sqlite3_context* context);
void valueCallback(sqlite3_context* context);
// Hands `value` to SQLite as the result of `context` (bytes copied).
void resultSqlValue(sqlite3_context* context, const SqlValue& value);

int collationCallback(void* registration, int leftLength, const void* left, int rightLength,
                      const void* right);

}  // namespace tarnwick
