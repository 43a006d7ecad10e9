// CallbackRef: the reference an operation keeps on its callback until it calls it,
// and CallbackShare: one reference shared by the calls of an object that pass the
// same function while an earlier one still holds it (a counter or the `done` of a
// pipeline passed to thousands of queued calls). A Node-API reference costs about
// 90 bytes (its record and a V8 global handle) and an allocation and a free per
// call; the calls of such a run hold one between them.
//
// JavaScript thread only. An operation gives its reference up right before it calls
// the function (the value is held by the caller's handle scope), so a call made from
// inside the callback finds the share free and makes no comparison.
#pragma once

#include <cstdint>

#include "core/napi_setup.h"

namespace tarnwick {

// The reference the latest calls of one object share, with how many of them hold
// it. `ref` is null while no call holds it. JavaScript thread.
struct CallbackShare {
  napi_ref ref = nullptr;
  uint32_t users = 0;
};

class CallbackRef {
 public:
  CallbackRef() = default;
  CallbackRef(const CallbackRef&) = delete;
  CallbackRef& operator=(const CallbackRef&) = delete;
  // The owner gives the reference up (release) before it is destroyed, with the
  // share it was held with: deleting a reference needs the environment, and the
  // share says whether others still hold it (8 bytes of a queued call's record
  // instead of a pointer to the share in each).

  // Holds `fn` (nothing for an empty function). With `share`: the share's reference
  // when it refers to the same function, else a reference of its own, which becomes
  // the share's while the share is free.
  void hold(napi_env env, napi_value fn, CallbackShare* share);
  // Holds what `other` holds, which is nothing or the share's reference (a call
  // packed behind another one, statement/packed_calls.h): one user more.
  void holdSame(const CallbackRef& other, CallbackShare* share);
  // Whether this holds the share's reference and `fn` is its function.
  bool holdsShared(napi_env env, napi_value fn, const CallbackShare* share) const;
  bool IsEmpty() const { return ref_ == nullptr; }
  // The function (empty when none is held).
  Napi::Function Value(napi_env env) const;
  // The function, giving the reference up; `share` as given to hold().
  Napi::Function take(napi_env env, CallbackShare* share);
  // Gives the reference up (the share's: one user less; the last deletes it);
  // `share` as given to hold().
  void release(napi_env env, CallbackShare* share);

 private:
  napi_ref ref_ = nullptr;  // owned, or one of the share's users
};

}  // namespace tarnwick
