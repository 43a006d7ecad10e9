// Entry points for the methods and getters of wrapped classes.
//
// Every wrapped object is tagged with its class (napi_type_tag_object) when it is
// constructed, and every entry point checks the tag of `this` (or of an argument)
// before unwrapping. A fake object such as Object.create(Database.prototype), or a
// Statement passed where a Database is expected, then gets a TypeError instead of
// being reinterpreted as the wrong native record.
#pragma once

#include <initializer_list>
#include <string>

#include "core/addon_data.h"
#include "core/errors.h"

namespace tarnwick {

const napi_type_tag& classTag(ClassId id);

// Tags a freshly constructed wrapper object with its class.
void tagObject(Napi::Env env, Napi::Object object, ClassId id);

// Makes `owner` (a Database) reachable from `object` (a statement or child made on
// it) through a property under a symbol of the add-on. A count on the owner's
// reference would be a root: whatever the owner reaches (a listener, a cache of its
// statements) would then keep both alive for good. An edge the collector sees lets
// it take a dropped connection and its children together.
void keepOwnerReachable(Napi::Env env, Napi::Object object, Napi::Value owner);
// Removes that edge (JS thread, outside finalizers): a finalized statement or a
// finished backup no longer keeps its connection alive. A failure leaves the edge.
void letOwnerGo(Napi::Env env, Napi::Object object);

// The other direction, for what a connection's registrations call (functions,
// collations, a progress callback, a table's generator and its open iterators):
// makes the values of `references` (strong, count 1; null ones are skipped)
// reachable from `owner` (the Database) through an entry of an object held under
// another symbol of the add-on, and then turns the references weak. A strong
// reference would be a root, and a registered function that closes over its
// connection (the usual case) would keep it alive for good. Returns the entry's key
// (never 0); 0 when a Node-API call failed: the references then stay strong (the
// owner stays alive as long as they do) and the exception is dropped.
uint32_t holdThroughOwner(Napi::Env env, Napi::Object owner, std::initializer_list<napi_ref> references);
// Removes entry `key` (JS thread, outside finalizers; 0: nothing) from the object of
// `owner` (the Database's wrapper reference, not read once the environment is going).
// A failure leaves it.
void letGoFromOwner(Napi::Env env, const Napi::Reference<Napi::Object>& owner, uint32_t key);

// True when `value` is an object tagged as class `id`.
bool hasClassTag(Napi::Env env, napi_value value, ClassId id);

// The native record of `value` when it carries T's tag, else null (nothing thrown).
template <typename T>
T* unwrapTagged(Napi::Env env, napi_value value) {
  if (value == nullptr || !hasClassTag(env, value, T::kClassId)) return nullptr;
  void* native = nullptr;
  if (napi_unwrap(env, value, &native) != napi_ok) return nullptr;
  return static_cast<T*>(native);
}

// The native record of argument `index` when it carries T's tag; otherwise throws
// the TypeError `message` and returns null.
template <typename T>
T* unwrapArgument(const Napi::CallbackInfo& info, size_t index, const char* message) {
  T* native = index < info.Length() ? unwrapTagged<T>(info.Env(), info[index]) : nullptr;
  if (native == nullptr) throwTypeError(info.Env(), message);
  return native;
}

template <typename T>
using MemberCallback = Napi::Value (T::*)(const Napi::CallbackInfo&);

// Throws the TypeError for a receiver that is not a T (and notes that an entry point
// refused it, for probeMethodReceiverCheck).
void refuseReceiver(Napi::Env env, const char* className);

// Whether the host refuses, before our entry point runs, every method receiver that
// was not made by the method's own class constructor (V8 checks the receiver of
// methods defined through napi_define_class against the class). Measured once per
// process by probeMethodReceiverCheck; false until then.
bool hostChecksMethodReceivers();

// Calls `method` of `prototype` on Object.create(prototype) and records whether the
// host refused the receiver before the entry point ran.
void probeMethodReceiverCheck(Napi::Env env, Napi::Object prototype, const char* method);

// napi_callback for an instance method or getter: checks the receiver, then calls.
// Methods on a host that checks their receivers need only the unwrap: the receiver
// was made by T's constructor, so the native record behind it is a T (and one that
// never got its record fails the unwrap). Getters have no such check in the host and
// always test the tag.
template <typename T, MemberCallback<T> Member, bool IsMethod>
napi_value memberEntry(napi_env env, napi_callback_info cbinfo) {
  Napi::CallbackInfo info(env, cbinfo);
  T* self = nullptr;
  if (IsMethod && hostChecksMethodReceivers()) {
    void* native = nullptr;
    if (napi_unwrap(env, info.This(), &native) == napi_ok) self = static_cast<T*>(native);
  } else {
    self = unwrapTagged<T>(info.Env(), info.This());
  }
  if (self == nullptr) {
    refuseReceiver(info.Env(), T::kClassName);
    return nullptr;
  }
  return (self->*Member)(info);
}

// First thing in the constructor of a wrapped class T: true (the object is then
// discarded) when it was called without `new`. Node-API gives such a call a null new
// target, which node-addon-api answers with T::OnCalledAsFunction before any
// constructor runs; Deno gives `undefined` and runs the constructor on the receiver
// of the call. It is answered here as by OnCalledAsFunction, in place of the error
// the wrap of a receiver that is no object left.
template <typename T>
bool refuseCallWithoutNew(const Napi::CallbackInfo& info) {
  napi_value target = info.NewTarget();
  napi_valuetype type = napi_undefined;
  if (target == nullptr || napi_typeof(info.Env(), target, &type) != napi_ok || type != napi_undefined) {
    return false;
  }
  takePendingException(info.Env());
  T::OnCalledAsFunction(info);
  return true;
}

// Property descriptors in the attribute style of the class tables: methods are
// writable and configurable; getters have no attributes unless given.
template <typename T, MemberCallback<T> Member>
Napi::ClassPropertyDescriptor<T> method(const char* name) {
  napi_property_descriptor desc{name,    nullptr, memberEntry<T, Member, true>, nullptr, nullptr,
                                nullptr, static_cast<napi_property_attributes>(
                                             napi_writable | napi_configurable),
                                nullptr};
  return Napi::ClassPropertyDescriptor<T>(desc);
}

template <typename T, MemberCallback<T> Member>
Napi::ClassPropertyDescriptor<T> getter(const char* name,
                                        napi_property_attributes attributes = napi_default) {
  napi_property_descriptor desc{name,    nullptr,    nullptr, memberEntry<T, Member, false>,
                                nullptr, nullptr,    attributes, nullptr};
  return Napi::ClassPropertyDescriptor<T>(desc);
}

// An accessor with both a getter and a setter (the setter's value is info[0]; what it
// returns is ignored).
template <typename T, MemberCallback<T> Getter, MemberCallback<T> Setter>
Napi::ClassPropertyDescriptor<T> accessor(const char* name,
                                          napi_property_attributes attributes = napi_default) {
  napi_property_descriptor desc{name,    nullptr, nullptr,    memberEntry<T, Getter, false>,
                                memberEntry<T, Setter, false>, nullptr, attributes, nullptr};
  return Napi::ClassPropertyDescriptor<T>(desc);
}

}  // namespace tarnwick
