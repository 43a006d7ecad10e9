// Scopes opened through raw Node-API calls, closed by RAII. Whether a scope is
// open is told by the status of the call, never by the handle it wrote: some
// runtimes answer napi_ok with a null handle (Deno for handle scopes, Bun for
// callback scopes) and expect that handle back when the scope closes.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

// A handle scope for loops that hand back many values in batches: renew() drops the
// handles of the batch just finished. Failing to close it ends the process, as for
// Napi::HandleScope.
class BatchHandleScope {
 public:
  explicit BatchHandleScope(napi_env env) : env_(env) { open(); }
  ~BatchHandleScope() { close(); }
  BatchHandleScope(const BatchHandleScope&) = delete;
  BatchHandleScope& operator=(const BatchHandleScope&) = delete;

  // False when the scope could not be opened.
  bool ok() const { return open_; }
  bool renew() {
    close();
    return open();
  }

 private:
  bool open() {
    scope_ = nullptr;
    open_ = napi_open_handle_scope(env_, &scope_) == napi_ok;
    return open_;
  }
  void close() {
    if (open_ && napi_close_handle_scope(env_, scope_) != napi_ok) {
      napi_fatal_error("HandleScope::~HandleScope", NAPI_AUTO_LENGTH, "napi_close_handle_scope",
                       NAPI_AUTO_LENGTH);
    }
    open_ = false;
    scope_ = nullptr;
  }

  napi_env env_;
  napi_handle_scope scope_ = nullptr;
  bool open_ = false;
};

// The callback scope of JavaScript run from outside any JavaScript call (a libuv
// callback, a completion): microtasks run when it closes, as after any I/O. Opened
// only when `context` is set; opened() says whether it is.
class CallbackScope {
 public:
  CallbackScope(napi_env env, napi_value resource, napi_async_context context) : env_(env) {
    open_ = context != nullptr && napi_open_callback_scope(env, resource, context, &scope_) == napi_ok;
  }
  ~CallbackScope() {
    if (open_) napi_close_callback_scope(env_, scope_);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  bool opened() const { return open_; }

 private:
  napi_env env_;
  napi_callback_scope scope_ = nullptr;
  bool open_ = false;
};

}  // namespace tarnwick
