// Everything that exists once per JavaScript environment (main thread or Worker):
// the class constructors, the row-factory generator, cached globals and the
// liveness probe that completions consult before touching JavaScript.
#pragma once

#include <utility>
#include <vector>

#include "core/napi_setup.h"
#include "core/source_cache.h"

namespace tarnwick {

// Slots of AddonData::constructors, one per class, in registration order.
enum class ClassId { Database = 0, Statement = 1, Backup = 2, Session = 3, Blob = 4, ChangesetIter = 5 };
constexpr int kClassCount = 6;

struct AddonData {
  // All fields: JavaScript thread of the owning environment only.
  Napi::FunctionReference constructors[kClassCount];  // strong (count 1)
  bool envGone = false;  // set once the probe or a clean-up hook decided the env is going
  // The runtime's handle scopes are only counted (napi_ok with a null handle, Deno):
  // where it calls the add-on without a scope of its own (its environment's clean-up)
  // nothing can open one, so nothing there may create a handle.
  bool countedHandleScopes = false;
  Napi::ObjectReference probeObject;    // probe's object, made by the first successful probe
  Napi::Reference<Napi::String> probeKey;  // "tarnwick_probe"
  Napi::FunctionReference rowFactoryGenerator;  // last setRowFactoryGenerator argument
  bool rowFactoryDisabled = false;      // a generator call threw; never cleared
  Napi::FunctionReference cachedRegExp;         // global RegExp, filled lazily
  Napi::ObjectReference cachedObjectPrototype;  // Object.prototype, filled lazily
  SourceCache rowBuilders;                      // compiled row builders by source
  // The builder of a promise run's { changes, lastInsertRowid } (one of rowBuilders),
  // filled lazily.
  Napi::FunctionReference runResultBuilder;
  Napi::FunctionReference selfIterator;         // [Symbol.iterator] of ChangesetIter objects
  Napi::Reference<Napi::Symbol> connectionKey;  // key of the property that holds a child's connection
  Napi::Reference<Napi::Symbol> registeredKey;  // key of the property that holds a connection's registered functions
  uint32_t lastRegisteredEntry = 0;             // the last key of an entry there (holdThroughOwner)
  // Resource names of asynchronous operations, made once (keyed by the name's address).
  std::vector<std::pair<const char*, Napi::Reference<Napi::String>>> resourceNames;
  // The slab small blobs read from SQLite are copied into (values/sql_value.cc): a
  // Buffer over a part of it costs no memory block of its own, as Node's own pool
  // of small Buffers. The data pointer is the slab's; `blobSlabUsed` bytes are taken.
  Napi::Reference<Napi::ArrayBuffer> blobSlab;
  char* blobSlabData = nullptr;
  size_t blobSlabUsed = 0;
  class Dispatcher* dispatcher = nullptr;  // database/operations/dispatch.h; made by the first operation,
                                           // freed by its own cleanup hook
  // How the environment's end stops its SQLite work (database/environment_end.h).
  struct EndWatch {
    bool watching = false;                 // the listeners are installed
    bool ended = false;                    // the work has been ended
    std::vector<class Database*> connections;  // the environment's live connections
    uv_timer_t* timer = nullptr;           // looks whether the env can still be called into
  } endWatch;
  // The environment's JavaScript call channels that are not finalized yet
  // (callbacks/js_call_channel.h), closed when the environment's work ends.
  class JsCallChannel* liveCallChannels = nullptr;

  // Releases the constructors last slot first; the other references go with the env.
  ~AddonData();
};

// The environment's AddonData, or null before registration created it. A failure of
// napi_get_instance_data is fatal.
AddonData* getAddonData(napi_env env);

// Creates the AddonData and attaches it as instance data (fatal on failure).
AddonData* createAddonData(napi_env env);

// True when the environment is shutting down and must not be called into.
// Completions pass exceptionMeansAlive = false; finalizer-like clean-ups pass true.
bool envShuttingDown(napi_env env, bool exceptionMeansAlive);

// JS thread, from the environment's clean-up hooks: JavaScript can no longer run.
void markEnvironmentGone(napi_env env);

// JS thread: ends an async context (napi_async_destroy). Some runtimes call into
// JavaScript for that (Deno, to emit the destroy hook), which would need a handle
// scope: once the environment is gone on a runtime whose handle scopes are only
// counted, the context is left to go with the environment.
void destroyAsyncContext(napi_env env, napi_async_context context);

// Module function setRowFactoryGenerator(fn).
Napi::Value setRowFactoryGenerator(const Napi::CallbackInfo& info);

}  // namespace tarnwick
