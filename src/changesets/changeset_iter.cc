#include "changesets/changeset_iter.h"

#include <string>

#include "changesets/changeset_format.h"
#include "core/registration.h"
#include "core/wrapped_class.h"
#include "values/js_integer.h"
#include "values/sql_value.h"

namespace tarnwick {
namespace {

napi_value returnThis(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr);
  return self;
}

// Defines the non-enumerable, non-writable, non-configurable own property
// [Symbol.iterator] returning its receiver. Every iterator of the environment gets
// the same function: a native function made per iterator cost a function template
// and a finalizer each, and kept V8's young generation growing.
void defineSelfIterator(Napi::Env env, Napi::Object self) {
  Napi::Value symbolClass = env.Global().Get("Symbol");
  if (!symbolClass.IsObject() && !symbolClass.IsFunction()) return;
  Napi::Value key = symbolClass.As<Napi::Object>().Get("iterator");
  if (key.IsEmpty()) return;
  AddonData* data = getAddonData(env);
  if (data == nullptr) return;
  if (data->selfIterator.IsEmpty()) {
    napi_value fn = nullptr;
    if (napi_create_function(env, nullptr, 0, returnThis, nullptr, &fn) != napi_ok) return;
    data->selfIterator = Napi::Persistent(Napi::Function(env, fn));
  }
  napi_property_descriptor desc{nullptr, key,     nullptr,      nullptr,
                                nullptr, data->selfIterator.Value(), napi_default, nullptr};
  napi_define_properties(env, self, 1, &desc);
}

// One row of a change as an array with an entry per column, or an empty value when
// SQLite gives no value for any column. `ok` is false when a conversion threw.
Napi::Value readChangeRow(Napi::Env env, sqlite3_changeset_iter* iter, int columns,
                          int (*read)(sqlite3_changeset_iter*, int, sqlite3_value**),
                          const char* subject, bool& ok) {
  ok = true;
  Napi::Array row = Napi::Array::New(env, static_cast<size_t>(columns));
  bool present = false;
  for (int i = 0; i < columns; i++) {
    sqlite3_value* raw = nullptr;
    Napi::Value value = env.Null();
    if (read(iter, i, &raw) == SQLITE_OK && raw != nullptr) {
      present = true;
      SqlValue captured = captureValue(raw);
      // The iterator belongs to no connection: the integer mode is fixed to mixed.
      value = valueToJs(env, captured, IntegerMode::Mixed, subject);
      if (value.IsEmpty()) {
        ok = false;
        return Napi::Value();
      }
    }
    row.Set(static_cast<uint32_t>(i), value);
  }
  return present ? Napi::Value(row) : Napi::Value();
}

Napi::Object iteratorResult(Napi::Env env, bool done, Napi::Value value) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("done", Napi::Boolean::New(env, done));
  result.Set("value", value);
  return result;
}

}  // namespace

Napi::Function ChangesetIter::defineClass(Napi::Env env) {
  return DefineClass(env, kClassName, {method<ChangesetIter, &ChangesetIter::Next>("next")});
}

Napi::Function defineChangesetIterClass(Napi::Env env) { return ChangesetIter::defineClass(env); }

ChangesetIter::ChangesetIter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<ChangesetIter>(info) {
  if (refuseCallWithoutNew<ChangesetIter>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<ChangesetIter>::IsEmpty()) return;
  Napi::Env env = info.Env();
  if (info.Length() < 1) {
    throwTypeError(env, "Expected 1 argument");
    return;
  }
  ImageBytes changeset;
  if (!readChangesetBytes(env, info[0], "iterate a changeset", changeset)) return;
  bytes_.assign(changeset.data, changeset.data + changeset.length);
  if (sqlite3changeset_start(&iter_, static_cast<int>(bytes_.size()), bytes_.data()) !=
      SQLITE_OK) {
    iter_ = nullptr;
    throwWithCode(env, ErrorClass::Error, kInvalidArgValue, "the changeset is not parseable");
    return;
  }
  Napi::Object self = info.This().As<Napi::Object>();
  tagObject(env, self, kClassId);
  defineSelfIterator(env, self);
}

ChangesetIter::~ChangesetIter() { finish(); }

// The copy goes with the SQLite iterator: an exhausted iterator waits for the garbage
// collector, and its finalizer only runs once the JavaScript thread is idle, so a
// loop over many changesets would otherwise hold every copy until then.
void ChangesetIter::finish() {
  if (iter_ != nullptr) sqlite3changeset_finalize(iter_);
  iter_ = nullptr;
  std::vector<uint8_t>().swap(bytes_);
}

Napi::Value ChangesetIter::Next(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (iter_ == nullptr) return iteratorResult(env, true, env.Null());
  int rc = sqlite3changeset_next(iter_);
  if (rc == SQLITE_DONE) {
    finish();
    return iteratorResult(env, true, env.Null());
  }
  if (rc != SQLITE_ROW) {
    finish();
    makeResultError(env, rc, "the changeset is corrupt").ThrowAsJavaScriptException();
    return env.Null();
  }
  const char* table = nullptr;
  int columns = 0;
  int op = 0;
  int indirect = 0;
  sqlite3changeset_op(iter_, &table, &columns, &op, &indirect);
  if (columns < 0) columns = 0;
  unsigned char* pk = nullptr;
  sqlite3changeset_pk(iter_, &pk, nullptr);

  Napi::Object change = Napi::Object::New(env);
  change.Set("op", changeOperationName(op));
  change.Set("table", table != nullptr ? table : "");
  change.Set("indirect", Napi::Boolean::New(env, indirect != 0));
  Napi::Array primaryKey = Napi::Array::New(env, static_cast<size_t>(columns));
  for (int i = 0; i < columns; i++) {
    primaryKey.Set(static_cast<uint32_t>(i), Napi::Boolean::New(env, pk != nullptr && pk[i] != 0));
  }
  change.Set("primaryKey", primaryKey);
  bool ok = true;
  if (op == SQLITE_UPDATE || op == SQLITE_DELETE) {
    Napi::Value row =
        readChangeRow(env, iter_, columns, sqlite3changeset_old, "a changeset oldRow value", ok);
    if (!ok) return env.Null();
    if (!row.IsEmpty()) change.Set("oldRow", row);
  }
  if (op == SQLITE_INSERT || op == SQLITE_UPDATE) {
    Napi::Value row =
        readChangeRow(env, iter_, columns, sqlite3changeset_new, "a changeset newRow value", ok);
    if (!ok) return env.Null();
    if (!row.IsEmpty()) change.Set("newRow", row);
  }
  return iteratorResult(env, false, change);
}

}  // namespace tarnwick
