// The binding rules both routes share: the asynchronous one, whose values were
// copied at call time and are bound on a worker (applyBindings), and the synchronous
// one, which binds straight from JavaScript (syncBind). No Node-API here; callers
// hold the connection's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sqlite3.h"

namespace tarnwick {

// What a call's parameters mean for a statement that takes `expected` of them.
enum class ParameterFit {
  Bind,      // as many as the statement takes
  Nothing,   // a parameterless statement given only undefined values: nothing to bind
  Mismatch,  // SQLITE_RANGE, with the message parameterCountMessage gives
};
ParameterFit fitParameters(int expected, size_t supplied, bool allUndefined);
std::string parameterCountMessage(size_t supplied, int expected);

// The index a parameter binds at: its position, else the index of its name; 0 when
// the statement has no such name (SQLITE_RANGE, unknownParameterMessage).
int parameterIndex(sqlite3_stmt* handle, uint32_t position, const std::string& name);
std::string unknownParameterMessage(const std::string& name);

}  // namespace tarnwick
