// Functions compiled from generated source (the row builders), shared by every
// statement of an environment: compiling one per statement made each preparation
// allocate a fresh function that lived as long as the statement, so V8's young
// generation grew under prepare/finalize loops. The cache is bounded; the least
// recently used entry goes first.
//
// Sources are compiled through the Function constructor, not as scripts: V8 keeps
// every distinct script source it compiled (about a kilobyte each), so statements
// with ever new column names grew the heap without end.
// JavaScript thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/napi_setup.h"

namespace tarnwick {

class SourceCache {
 public:
  static constexpr size_t kCapacity = 256;

  // The function the expression `source` evaluates to, compiled on first use. Null,
  // with any exception taken, when it cannot be compiled or is not a function.
  napi_value function(napi_env env, const std::string& source);

 private:
  napi_value compile(napi_env env, const std::string& source);

  struct Entry {
    Napi::FunctionReference function;
    uint64_t lastUse = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
  uint64_t clock_ = 0;
  Napi::FunctionReference compiler_;  // the global Function constructor, looked up once
};

}  // namespace tarnwick
