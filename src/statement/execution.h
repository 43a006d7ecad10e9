// Shared pieces of the asynchronous row-producing operations.
#pragma once

#include <string>
#include <vector>

#include "statement/statement_request.h"
#include "values/row_set.h"

namespace tarnwick {

// The exception a failed row conversion left pending (taken out), or the Error
// "integer value out of range" when none can be taken.
Napi::Value conversionError(Napi::Env env);

// Converts the captured rows of a request: the first row alone (`single`) or an
// array of all of them. Updates the statement's column-name cache from the
// request's names first (a single row without names keeps the cache's). True with the value in `out`; false with the error to
// hand to the callback in `out`.
bool convertRows(Napi::Env env, Statement* statement, RowSet& rows,
                 std::vector<std::string>& columnNames, bool single, RowMode rowMode,
                 Napi::Value& out);

}  // namespace tarnwick
