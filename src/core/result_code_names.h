// SQLite result codes and their symbolic names. No Node-API here, so the table can
// be unit-tested natively.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick {

struct NamedConstant {
  const char* name;  // exported name without "SQLITE_", e.g. "CONSTRAINT_UNIQUE"
  int value;
};

// The 76 extended result codes, in definition order. A code has its own name
// exactly when it is in this table (and exported as a constant).
extern const NamedConstant kExtendedResultCodes[];
extern const size_t kExtendedResultCodeCount;

// The exact extended name, else the primary name of the low 8 bits, else
// "SQLITE_UNKNOWN(<code>)".
std::string resultCodeName(int code);

}  // namespace tarnwick
