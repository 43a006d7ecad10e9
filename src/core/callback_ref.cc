/*
 * Counts the users of one napi_ref by hand, so calls passing the same function share it. hold()
 * and holdSame() add a user, and release() removes one. A ref_ that differs from share->ref
 * belongs to its holder alone and is deleted directly.
 */
#include "core/callback_ref.h"

namespace tarnwick {

void CallbackRef::hold(napi_env env, napi_value fn, CallbackShare* share) {
  if (fn == nullptr) return;
  if (share != nullptr && share->ref != nullptr) {
    napi_value shared = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, share->ref, &shared) == napi_ok && shared != nullptr &&
        napi_strict_equals(env, shared, fn, &same) == napi_ok && same) {
      share->users++;
      ref_ = share->ref;
      return;
    }
  }
  if (napi_create_reference(env, fn, 1, &ref_) != napi_ok) {
    ref_ = nullptr;
    return;
  }
  // A share busy with another function is left alone, and this reference stays private and
  // uncounted.
  if (share != nullptr && share->ref == nullptr) {
    share->ref = ref_;
    share->users = 1;
  }
}

// other must hold the share's reference: a private one would be counted here yet deleted by its
// first release.
void CallbackRef::holdSame(const CallbackRef& other, CallbackShare* share) {
  if (other.ref_ == nullptr) return;
  share->users++;
  ref_ = other.ref_;
}

bool CallbackRef::holdsShared(napi_env env, napi_value fn, const CallbackShare* share) const {
  if (ref_ == nullptr || share == nullptr || share->ref != ref_) return false;
  napi_value held = nullptr;
  bool same = false;
  return napi_get_reference_value(env, ref_, &held) == napi_ok && held != nullptr &&
         napi_strict_equals(env, held, fn, &same) == napi_ok && same;
}

Napi::Function CallbackRef::Value(napi_env env) const {
  napi_value value = nullptr;
  if (ref_ != nullptr) napi_get_reference_value(env, ref_, &value);
  return Napi::Function(env, value);
}

Napi::Function CallbackRef::take(napi_env env, CallbackShare* share) {
  // Read before release(), which may delete the reference.
  Napi::Function fn = Value(env);
  release(env, share);
  return fn;
}

void CallbackRef::release(napi_env env, CallbackShare* share) {
  if (ref_ == nullptr) return;
  napi_ref ref = ref_;
  // Cleared first, so a second release does nothing.
  ref_ = nullptr;
  if (share != nullptr && share->ref == ref) {
    if (--share->users != 0) return;
    share->ref = nullptr;
  }
  napi_delete_reference(env, ref);
}

}  // namespace tarnwick
