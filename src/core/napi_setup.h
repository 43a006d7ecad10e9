// The one place that configures Node-API and node-addon-api for the whole add-on.
// Every source file includes this header instead of <napi.h> so that all of them
// agree on the API version, the error mode and the deprecated-API switch.
#pragma once

#define NAPI_VERSION 10
// Errors never travel as C++ exceptions: a failed Node-API call leaves a pending
// JavaScript exception and the wrapper returns an empty value.
#define NAPI_DISABLE_CPP_EXCEPTIONS
// Once the environment can no longer run JavaScript (a Worker being terminated, even
// from another thread in the middle of a call), throwing fails; node-addon-api then
// ends the process unless told to let the throw go.
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#define NODE_ADDON_API_DISABLE_DEPRECATED

#include <napi.h>
#include <uv.h>

#include "sqlite3.h"
