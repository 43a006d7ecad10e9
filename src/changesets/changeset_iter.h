// ChangesetIter: walks a private copy of a changeset and yields one plain object per
// change from next(); usable directly in for...of (own Symbol.iterator returning
// itself). Not placed on the module object: iterateChangeset makes instances.
// Threads: JavaScript thread only.
#pragma once

#include <vector>

#include "core/wrapped_class.h"

namespace tarnwick {

class ChangesetIter : public Napi::ObjectWrap<ChangesetIter> {
 public:
  static constexpr ClassId kClassId = ClassId::ChangesetIter;
  static constexpr const char* kClassName = "ChangesetIter";

  static Napi::Function defineClass(Napi::Env env);

  explicit ChangesetIter(const Napi::CallbackInfo& info);
  ~ChangesetIter() override;

 private:
  Napi::Value Next(const Napi::CallbackInfo& info);
  // Finalizes the SQLite iterator: the end or an error was reached.
  void finish();

  std::vector<uint8_t> bytes_;               // the iterator reads this copy
  sqlite3_changeset_iter* iter_ = nullptr;   // null once exhausted
};

}  // namespace tarnwick
