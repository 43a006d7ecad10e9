// Module functions over changeset bytes, without a connection: invertChangeset,
// concatChangeset and iterateChangeset. They run synchronously on the JavaScript
// thread.
#include "changesets/changeset_format.h"
#include "core/addon_data.h"
#include "core/errors.h"
#include "core/registration.h"

namespace tarnwick {
namespace {

// Walks the whole changeset: 0 when it parses to the end, else SQLite's code.
int parseCheck(const ImageBytes& changeset) {
  sqlite3_changeset_iter* iter = nullptr;
  int rc = sqlite3changeset_start(&iter, static_cast<int>(changeset.length),
                                  const_cast<uint8_t*>(changeset.data));
  // A failed start leaves no iterator behind, so this path has nothing to finalize.
  if (rc != SQLITE_OK) return rc;
  if (iter == nullptr) return SQLITE_NOMEM;
  // Damage inside a change shows up only when the iterator reaches it, so a successful start is
  // not enough. Empty input gives SQLITE_DONE on the first step and passes.
  do {
    rc = sqlite3changeset_next(iter);
  } while (rc == SQLITE_ROW);
  sqlite3changeset_finalize(iter);
  // SQLITE_DONE is itself non-zero, so it is mapped to SQLITE_OK, the value callers compare with.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The null only lets callers throw and return in one statement; JavaScript sees the exception.
Napi::Value throwResult(Napi::Env env, int code, const char* text) {
  makeResultError(env, code, text).ThrowAsJavaScriptException();
  return env.Null();
}

}  // namespace

Napi::Value invertChangeset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return throwTypeError(env, "Expected 1 argument");
  ImageBytes changeset;
  if (!readChangesetBytes(env, info[0], "invert a changeset", changeset)) return env.Null();
  // Walking the input first separates malformed bytes from a failure of the inversion itself,
  // which gets its own message below.
  int rc = parseCheck(changeset);
  if (rc != SQLITE_OK) return throwResult(env, rc, "the changeset is not parseable");
  int size = 0;
  void* inverted = nullptr;
  rc = sqlite3changeset_invert(static_cast<int>(changeset.length), changeset.data, &size,
                               &inverted);
  if (rc != SQLITE_OK) {
    // sqlite3_free accepts null, so this holds whether or not SQLite had set an output buffer.
    sqlite3_free(inverted);
    return throwResult(env, rc, "cannot invert the changeset");
  }
  // Ownership of the buffer passes to bytesToJs, so it must not be freed or read here afterwards.
  return bytesToJs(env, inverted, static_cast<size_t>(size));
}

Napi::Value concatChangeset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return throwTypeError(env, "Expected 2 arguments");
  ImageBytes first;
  ImageBytes second;
  // The || stops at the first failure, so the second argument is not read while an exception from
  // the first is pending.
  if (!readChangesetBytes(env, info[0], "concatenate a changeset", first) ||
      !readChangesetBytes(env, info[1], "concatenate a changeset", second)) {
    return env.Null();
  }
  // Each input must parse by itself before they are joined; the message does not say which one
  // failed.
  for (const ImageBytes* changeset : {&first, &second}) {
    int rc = parseCheck(*changeset);
    if (rc != SQLITE_OK) return throwResult(env, rc, "one of the changesets is not parseable");
  }
  int size = 0;
  void* combined = nullptr;
  // Argument order matters: the result stands for the first changeset followed by the second. An
  // insert in the first and a delete of the same row in the second cancel out.
  int rc = sqlite3changeset_concat(static_cast<int>(first.length), const_cast<uint8_t*>(first.data),
                                   static_cast<int>(second.length),
                                   const_cast<uint8_t*>(second.data), &size, &combined);
  if (rc != SQLITE_OK) {
    sqlite3_free(combined);
    return throwResult(env, rc, "cannot concatenate the changesets");
  }
  return bytesToJs(env, combined, static_cast<size_t>(size));
}

Napi::Value iterateChangeset(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return throwTypeError(env, "Expected 1 argument");
  AddonData* data = getAddonData(env);
  if (data == nullptr) return throwError(env, "tarnwick is not initialised in this environment");
  // Constructors are kept per environment and indexed by ClassId, which is how this function
  // reaches a class that scripts cannot name.
  Napi::FunctionReference& constructor = data->constructors[static_cast<int>(ClassId::ChangesetIter)];
  if (constructor.IsEmpty()) return throwError(env, "tarnwick is not initialised in this environment");
  // The constructor validates and copies the bytes. No parseCheck runs here, so damage further in
  // surfaces from next() rather than from this call.
  Napi::Object iterator = constructor.New({info[0]});
  // An empty object means the constructor threw; that exception is left pending for the caller.
  if (iterator.IsEmpty()) return env.Null();
  return iterator;
}

}  // namespace tarnwick
