// Module entry: declares Node-API 10 and builds the module object — the classes in
// their fixed order (Database first: it creates the per-environment data), the four
// module functions and the 190 constants. Besides one probe of the host's receiver
// check (core/wrapped_class.h) and, once per process, SQLite's mutexes
// (core/sqlite_mutexes.h), nothing else runs at load time.
#include "core/addon_data.h"
#include "core/errors.h"
#include "core/constants.h"
#include "core/registration.h"
#include "core/sqlite_mutexes.h"
#include "core/wrapped_class.h"
#include "database/database.h"

namespace tarnwick {
namespace {

// The persistent reference keeps the constructor alive after this scope drops its local handle.
// The slot is found through the per-environment data, so createAddonData has to run before the
// first call.
void registerClass(Napi::Env env, Napi::Object exports, ClassId slot, const char* name,
                   Napi::Function (*define)(Napi::Env)) {
  Napi::HandleScope scope(env);
  Napi::Function constructor = define(env);
  // An empty constructor means the definition failed, so the slot stays unset and nothing is
  // exported.
  if (constructor.IsEmpty()) return;
  AddonData* data = getAddonData(env);
  if (data != nullptr) data->constructors[static_cast<int>(slot)] = Napi::Persistent(constructor);
  // A null name, as for ChangesetIter, keeps the class off the module object although its
  // constructor is still stored.
  if (name != nullptr) exports.Set(name, constructor);
}

// Module functions carry a small heap record freed by a finalizer when collected.
void setModuleFunction(Napi::Env env, Napi::Object exports, const char* name,
                       Napi::Value (*fn)(const Napi::CallbackInfo&)) {
  struct Record {
    Napi::Value (*callback)(const Napi::CallbackInfo&);
    void* data;
  };
  auto* record = new Record{fn, nullptr};
  // The lambda captures nothing, so it converts to the plain function pointer Node-API takes; the
  // record that names the real callback travels as the function's data pointer.
  auto entry = [](napi_env e, napi_callback_info cbinfo) -> napi_value {
    Napi::CallbackInfo info(e, cbinfo);
    return static_cast<Record*>(info.Data())->callback(info);
  };
  napi_value function = nullptr;
  if (napi_create_function(env, nullptr, 0, entry, record, &function) != napi_ok) {
    // No function was created to own the record, so it is freed here, and the failure is left as a
    // pending exception.
    delete record;
    napiCallFailed(env);
    return;
  }
  // Ownership of the record passes to the function: the finalizer deletes it only after the
  // function is collected, when no call can reach it any more.
  napi_add_finalizer(
      env, function, record, [](napi_env, void* raw, void*) { delete static_cast<Record*>(raw); },
      nullptr, nullptr);
  napi_set_named_property(env, exports, name, function);
}

napi_value registerModule(napi_env rawEnv, napi_value rawExports) {
  // Before anything of SQLite runs in the process.
  installSqliteMutexes();
  Napi::Env env(rawEnv);
  Napi::HandleScope scope(env);
  Napi::Object exports(env, rawExports);

  {
    Napi::HandleScope classScope(env);
    AddonData* data = createAddonData(env);
    Napi::Function database = Database::defineClass(env);
    if (!database.IsEmpty()) {
      data->constructors[static_cast<int>(ClassId::Database)] = Napi::Persistent(database);
      exports.Set("Database", database);
    }
  }
  registerClass(env, exports, ClassId::Statement, "Statement", defineStatementClass);
  {
    Napi::HandleScope probeScope(env);
    Napi::Value statement = exports.Get("Statement");
    if (statement.IsFunction()) {
      Napi::Value prototype = statement.As<Napi::Object>().Get("prototype");
      if (prototype.IsObject()) probeMethodReceiverCheck(env, prototype.As<Napi::Object>(), "runSync");
    }
  }
  registerClass(env, exports, ClassId::Backup, "Backup", defineBackupClass);
  registerClass(env, exports, ClassId::Session, "Session", defineSessionClass);
  registerClass(env, exports, ClassId::ChangesetIter, nullptr, defineChangesetIterClass);
  registerClass(env, exports, ClassId::Blob, "Blob", defineBlobClass);

  setModuleFunction(env, exports, "setRowFactoryGenerator", setRowFactoryGenerator);
  setModuleFunction(env, exports, "invertChangeset", invertChangeset);
  setModuleFunction(env, exports, "concatChangeset", concatChangeset);
  setModuleFunction(env, exports, "iterateChangeset", iterateChangeset);

  defineConstants(env, exports);
  return rawExports;
}

}  // namespace
}  // namespace tarnwick

extern "C" {

// The host reads this to choose the Node-API version the module runs under; the value is the 10
// set in napi_setup.h.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

// Runs for each environment that loads the module, so a Worker gets its own constructors and data.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tarnwick::registerModule(env, exports);
}

}  // extern "C"
