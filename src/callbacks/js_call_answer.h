// The JavaScript-thread side of a JsCallRequest: converting the arguments, calling
// the registration's JavaScript for the request's kind, capturing what it threw and
// converting what it returned.
#pragma once

#include <string>
#include <vector>

#include "callbacks/js_call_channel.h"

namespace tarnwick {

// JS thread: takes the exception a failed JavaScript call left pending. Nothing more
// once `owned` has turned false (NotOwned). Nothing pending means that JavaScript can
// no longer run here (Gone), or else an "unknown error"; otherwise `text` is
// `prefix` + the thrown value's text and `thrown` the value. The one capture of a
// thrown value, for a request (captureThrown) or a JavaScript table's batch.
enum class Thrown { NotOwned, Gone, Captured };
Thrown takeThrown(Napi::Env env, const std::string& prefix, const bool& owned, std::string& text,
                  Napi::Value& thrown);

// JS thread: records a failure of `request` from the pending exception (`prefix` +
// the thrown value's text); with `keepCause` the thrown value becomes the
// connection's pendingCause (for the failing statement's error). A call that failed
// without leaving an exception means that JavaScript can no longer run here: the
// request then carries the shutting-down failure and the answer is false. Nothing is
// touched once `owned` has turned false.
bool captureThrown(Napi::Env env, JsCallRequest& request, const std::string& prefix,
                   const bool& owned, bool keepCause = true);

// JS thread, environment alive, inside a handle scope of the caller (one per batch
// of requests: opening a Node-API handle scope allocates): answers `request` (its
// outcome is recorded in it; no exception is left pending). `argv` is scratch storage reused across requests.
// `owned` turns false when the request is handed back to its poster during one of
// the JavaScript calls (the process is exiting); from then on neither the request
// nor SQLite's aggregate slot is touched. Returns false when it turned out that the
// environment can no longer run JavaScript; the request then carries the
// shutting-down failure.
bool answerRequest(Napi::Env env, JsCallRequest& request, std::vector<napi_value>& argv,
                   const bool& owned);

}  // namespace tarnwick
