// Class tags of the wrapped objects, and the probe of the host's receiver check.
#include "core/wrapped_class.h"

#include <atomic>

namespace tarnwick {
namespace {

// 0 not measured, 1 the host checks method receivers, 2 it does not. The answer is
// a property of the host, the same for every environment of the process.
std::atomic<int> gMethodReceiverCheck{0};
// An entry point refused a receiver on this thread (read by the probe).
thread_local bool gReceiverRefused = false;

}  // namespace

void refuseReceiver(Napi::Env env, const char* className) {
  gReceiverRefused = true;
  throwWithCode(env, ErrorClass::TypeError, kInvalidThis,
                std::string("Illegal invocation: receiver is not a ") + className + " object");
}

bool hostChecksMethodReceivers() { return gMethodReceiverCheck.load(std::memory_order_relaxed) == 1; }

void probeMethodReceiverCheck(Napi::Env env, Napi::Object prototype, const char* method) {
  if (gMethodReceiverCheck.load() != 0) return;
  Napi::HandleScope scope(env);
  Napi::Value objectCtor = env.Global().Get("Object");
  if (!objectCtor.IsObject()) return;
  Napi::Value create = objectCtor.As<Napi::Object>().Get("create");
  Napi::Value function = prototype.Get(method);
  if (!create.IsFunction() || !function.IsFunction()) return;
  napi_value fake = nullptr;
  napi_value proto = prototype;
  if (napi_call_function(env, objectCtor, create, 1, &proto, &fake) != napi_ok) {
    takePendingException(env);
    return;
  }
  gReceiverRefused = false;
  napi_value result = nullptr;
  bool refusedByHost =
      napi_call_function(env, fake, function, 0, nullptr, &result) == napi_pending_exception &&
      !gReceiverRefused;
  takePendingException(env);
  gReceiverRefused = false;
  int expected = 0;
  gMethodReceiverCheck.compare_exchange_strong(expected, refusedByHost ? 1 : 2);
}

const napi_type_tag& classTag(ClassId id) {
  // Random 128-bit values, one per class; they only need to differ from each other
  // and from tags other add-ons might use.
  static const napi_type_tag kTags[kClassCount] = {
      {0x7a1c3e5f9b2d4c61ULL, 0x8e0f6a4b2c9d1e37ULL},  // Database
      {0x3b9d5f7a1c2e4b68ULL, 0x9f1a3c5e7b0d2f49ULL},  // Statement
      {0x5c2e8a4f6b1d3e79ULL, 0xa03b5d7f9c1e2a5bULL},  // Backup
      {0x6d3f9b5a7c2e4f8aULL, 0xb14c6e8a0d2f3b6cULL},  // Session
      {0x7e4a0c6b8d3f5a9bULL, 0xc25d7f9b1e3a4c7dULL},  // Blob
      {0x8f5b1d7c9e4a6bacULL, 0xd36e8a0c2f4b5d8eULL},  // ChangesetIter
  };
  return kTags[static_cast<int>(id)];
}

void tagObject(Napi::Env env, Napi::Object object, ClassId id) {
  if (napi_type_tag_object(env, object, &classTag(id)) != napi_ok) napiCallFailed(env);
}

namespace {

// The add-on's symbol kept in `slot`, made on first use: the key of a property the
// collector sees and JavaScript code cannot name.
napi_value addonSymbol(Napi::Env env, Napi::Reference<Napi::Symbol>& slot, const char* description) {
  if (slot.IsEmpty()) slot = Napi::Reference<Napi::Symbol>::New(Napi::Symbol::New(env, description), 1);
  return slot.Value();
}

}  // namespace

void keepOwnerReachable(Napi::Env env, Napi::Object object, Napi::Value owner) {
  napi_value key = addonSymbol(env, getAddonData(env)->connectionKey, "tarnwick.connection");
  object.DefineProperty(Napi::PropertyDescriptor::Value(key, owner, napi_configurable));
}

void letOwnerGo(Napi::Env env, Napi::Object object) {
  if (envShuttingDown(env, true)) return;
  AddonData* data = getAddonData(env);
  if (data->connectionKey.IsEmpty()) return;
  bool deleted = false;
  (void)napi_delete_property(env, object, data->connectionKey.Value(), &deleted);
}

namespace {

// The entry of holdThroughOwner; 0 when a Node-API call failed.
uint32_t addEntry(Napi::Env env, Napi::Object owner, std::initializer_list<napi_ref> references) {
  AddonData* data = getAddonData(env);
  napi_value key = addonSymbol(env, data->registeredKey, "tarnwick.registered");
  bool present = false;
  napi_value holder = nullptr;
  if (napi_has_own_property(env, owner, key, &present) != napi_ok) return 0;
  if (present) {
    if (napi_get_property(env, owner, key, &holder) != napi_ok) return 0;
  } else {
    // Never replaced nor removed: only its entries come and go.
    if (napi_create_object(env, &holder) != napi_ok) return 0;
    napi_property_descriptor property = {nullptr, key, nullptr, nullptr, nullptr, holder, napi_default, nullptr};
    if (napi_define_properties(env, owner, 1, &property) != napi_ok) return 0;
  }
  napi_value entry = nullptr;
  if (napi_create_array(env, &entry) != napi_ok) return 0;
  uint32_t length = 0;
  for (napi_ref reference : references) {
    if (reference == nullptr) continue;
    napi_value value = nullptr;
    if (napi_get_reference_value(env, reference, &value) != napi_ok || value == nullptr ||
        napi_set_element(env, entry, length++, value) != napi_ok) {
      return 0;
    }
  }
  uint32_t index = ++data->lastRegisteredEntry;
  if (index == 0) index = ++data->lastRegisteredEntry;
  if (napi_set_element(env, holder, index, entry) != napi_ok) return 0;
  return index;
}

}  // namespace

uint32_t holdThroughOwner(Napi::Env env, Napi::Object owner, std::initializer_list<napi_ref> references) {
  uint32_t index = addEntry(env, owner, references);
  if (index == 0) {
    takePendingException(env);
    return 0;
  }
  for (napi_ref reference : references) {
    if (reference != nullptr) (void)napi_reference_unref(env, reference, nullptr);
  }
  return index;
}

void letGoFromOwner(Napi::Env env, const Napi::Reference<Napi::Object>& owner, uint32_t key) {
  if (key == 0 || envShuttingDown(env, true)) return;
  AddonData* data = getAddonData(env);
  if (data->registeredKey.IsEmpty()) return;
  Napi::Object object = owner.Value();
  if (object.IsEmpty()) return;
  napi_value holder = nullptr;
  bool deleted = false;
  if (napi_get_property(env, object, data->registeredKey.Value(), &holder) != napi_ok) return;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, holder, &type) != napi_ok || type != napi_object) return;
  (void)napi_delete_element(env, holder, key, &deleted);
}

bool hasClassTag(Napi::Env env, napi_value value, ClassId id) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  if (type != napi_object && type != napi_function) return false;
  bool matches = false;
  if (napi_check_object_type_tag(env, value, &classTag(id), &matches) != napi_ok) return false;
  return matches;
}

}  // namespace tarnwick
