// SQLite result codes and their symbolic names. No Node-API here, so the table can
// be unit-tested natively.
#pragma once

#include <cstddef>
#include <string>

#include "sqlite3.h"

namespace tarnwick {

struct NamedConstant {
  const char* name;  // exported name without "SQLITE_", e.g. "CONSTRAINT_UNIQUE"
  int value;
};

// One table entry under SQLite's own name: TARNWICK_NAMED(OPEN_URI) is
// {"OPEN_URI", SQLITE_OPEN_URI}, so every value is taken from sqlite3.h.
#define TARNWICK_NAMED(name) ::tarnwick::NamedConstant{#name, SQLITE_##name}

// The 27 primary result codes SQLITE_OK to SQLITE_NOTADB, in numeric order.
extern const NamedConstant kPrimaryResultCodes[];
extern const size_t kPrimaryResultCodeCount;

// The 76 extended result codes, in definition order. A code has its own name
// exactly when it is in this table (and exported as a constant).
extern const NamedConstant kExtendedResultCodes[];
extern const size_t kExtendedResultCodeCount;

// The exact extended name, else the primary name of the low 8 bits (SQLITE_ROW and
// SQLITE_DONE included), else "SQLITE_UNKNOWN(<code>)".
std::string resultCodeName(int code);

}  // namespace tarnwick
