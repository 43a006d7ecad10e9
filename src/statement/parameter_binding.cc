#include "statement/parameter_binding.h"

namespace tarnwick {

ParameterFit fitParameters(int expected, size_t supplied, bool allUndefined) {
  if (expected == 0 && allUndefined) return ParameterFit::Nothing;
  return static_cast<size_t>(expected) == supplied ? ParameterFit::Bind : ParameterFit::Mismatch;
}

std::string parameterCountMessage(size_t supplied, int expected) {
  return "supplied " + std::to_string(supplied) + " parameter(s) but the statement takes " +
         std::to_string(expected);
}

int parameterIndex(sqlite3_stmt* handle, uint32_t position, const std::string& name) {
  if (position != 0) return static_cast<int>(position);
  // A name with an embedded NUL never matches exactly: SQLite must not see a
  // shorter name.
  if (name.find('\0') != std::string::npos) return 0;
  return sqlite3_bind_parameter_index(handle, name.c_str());
}

std::string unknownParameterMessage(const std::string& name) {
  return "unknown named parameter \"" + name + "\"";
}

}  // namespace tarnwick
