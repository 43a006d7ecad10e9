/* The floor of any asynchronous call through Node-API: one async work whose
 * execute step does nothing, created, queued on libuv's thread pool and
 * completed with a callback into JavaScript. No SQLite, no tarnwick: W3
 * compares the add-on's async get against this round trip.
 *
 *   const floor = require('floor.node');
 *   floor.roundTrip(callback)   // callback() runs once the work completed
 */
#define NAPI_VERSION 10
#include <node_api.h>
#include <stdlib.h>

typedef struct {
  napi_async_work work;
  napi_ref callback;
} RoundTrip;

static void executeNothing(napi_env env, void *data) {
  (void)env;
  (void)data;
}

static void complete(napi_env env, napi_status status, void *data) {
  (void)status;
  RoundTrip *rt = data;
  napi_value callback, global;
  napi_get_reference_value(env, rt->callback, &callback);
  napi_get_global(env, &global);
  napi_delete_reference(env, rt->callback);
  napi_delete_async_work(env, rt->work);
  free(rt);
  napi_call_function(env, global, callback, 0, NULL, NULL);
}

static napi_value roundTrip(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1], name;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  napi_valuetype type = napi_undefined;
  if (argc == 1) napi_typeof(env, argv[0], &type);
  if (type != napi_function) {
    napi_throw_type_error(env, NULL, "Argument 0 must be a function");
    return NULL;
  }
  RoundTrip *rt = malloc(sizeof *rt);
  if (!rt) {
    napi_throw_error(env, NULL, "out of memory");
    return NULL;
  }
  napi_create_reference(env, argv[0], 1, &rt->callback);
  napi_create_string_utf8(env, "floor.RoundTrip", NAPI_AUTO_LENGTH, &name);
  napi_create_async_work(env, NULL, name, executeNothing, complete, rt, &rt->work);
  napi_queue_async_work(env, rt->work);
  return NULL;
}

NAPI_MODULE_INIT(/* napi_env env, napi_value exports */) {
  napi_value fn;
  napi_create_function(env, "roundTrip", NAPI_AUTO_LENGTH, roundTrip, NULL, &fn);
  napi_set_named_property(env, exports, "roundTrip", fn);
  return exports;
}
