// What SQLite leaves after the first statement of a text, and whether a prepared
// statement controls a transaction. SQLite's own prepare finds where the first
// statement ends (strings, quoted names, comments and the `;` inside a trigger
// body are its tokenizer's business); these only look at what it left or began with.
//
// Threads: pure functions, called on the preparing thread (a worker holding the
// connection mutex, or the JavaScript thread of a synchronous call).
#pragma once

#include <cstdint>
#include <string>

#include "core/napi_setup.h"

namespace tarnwick {

// The first byte of `at`..`end` that is not whitespace, a comment (`-- ...` to the
// end of the line, `/* ... */`, an unterminated one to the end) or a `;` (an empty
// statement); `end` when there is none.
const char* skipBlankSql(const char* at, const char* end);

// The SQL after the first statement that SQLite did not compile, from its first
// token on; empty when only whitespace, comments and semicolons follow.
std::string unusedSql(const char* tail, const char* end);

// What a statement does to the transaction (nothing under EXPLAIN, which does
// not run it): Boundary for BEGIN, COMMIT, END and ROLLBACK, which start or end
// one; Savepoint for SAVEPOINT, RELEASE and ROLLBACK TO, which inside a
// transaction leave it open. Those statements begin with their keyword: it is
// the first token of the statement's text.
enum class TransactionStatement : uint8_t { None, Boundary, Savepoint };
TransactionStatement transactionStatementOf(sqlite3_stmt* statement);

inline bool isTransactionControl(sqlite3_stmt* statement) {
  return transactionStatementOf(statement) != TransactionStatement::None;
}

// Whether a statement that writes changes rows and nothing else: INSERT, UPDATE,
// DELETE or REPLACE (after a WITH clause or not), not a schema change, PRAGMA,
// VACUUM, ATTACH or the like (nothing under EXPLAIN, which writes nothing). Such a
// statement stopped in autocommit mode is rolled back alone and may run again.
bool changesRowsOnly(sqlite3_stmt* statement);

}  // namespace tarnwick
