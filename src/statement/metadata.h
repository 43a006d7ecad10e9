// What SQLite knows about a prepared statement: read-only flag, parameters, the
// description of its result columns and the SQL its preparation left unused. Collected once on the preparing thread right
// after preparation and published on the JavaScript thread; the getters read it
// without calling SQLite.
#pragma once

#include <string>
#include <vector>

#include "core/napi_setup.h"

namespace tarnwick {

struct ResultColumnInfo {
  std::string name;
  std::string declaredType;
  std::string database;
  std::string table;
  std::string origin;
};

struct StatementMetadata {
  bool readonly = true;
  int32_t parameterCount = 0;
  std::vector<std::string> parameterNames;  // "" for a parameter without a name
  std::vector<ResultColumnInfo> columns;
  std::string tail;                 // the SQL after the first statement, from its first token
  bool transactionControl = false;  // BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE
  bool changesRowsOnly = false;     // writes rows and nothing else (changesRowsOnly in sql_text.h)
};

// Preparing thread (a worker holding the connection mutex, or the JavaScript
// thread): reads the description of `statement` (null: no SQL statement) and of
// what its preparation left, `tail` (prepare's pzTail) up to `end`.
void collectMetadata(sqlite3_stmt* statement, StatementMetadata& out, const char* tail, const char* end);

}  // namespace tarnwick
