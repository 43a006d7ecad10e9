// Building JavaScript rows from captured rows and from live statements.
#include "values/row_builder.h"

#include <algorithm>

#include "core/emit.h"
#include "core/errors.h"
#include "values/bind_value.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

bool failedCall(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) Napi::Error::New(env).ThrowAsJavaScriptException();
  return false;
}

void closeScope(napi_env env, napi_handle_scope scope) {
  if (napi_close_handle_scope(env, scope) != napi_ok) {
    napi_fatal_error("HandleScope::~HandleScope", NAPI_AUTO_LENGTH, "napi_close_handle_scope",
                     NAPI_AUTO_LENGTH);
  }
}

bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

napi_value integerCell(napi_env env, const RowCache& cache, uint32_t column, int64_t value,
                       int32_t integerMode) {
  napi_value result = tryIntegerToJs(env, value, integerMode);
  if (result == nullptr) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) throwUnsafeInteger(Napi::Env(env), value, columnSubject(cache, column));
  }
  return result;
}

// Converts one captured cell. Large blobs are moved out into an external Buffer:
// captured rows are discarded after conversion.
napi_value capturedToJs(napi_env env, const RowCache& cache, RowSet& rows, CapturedCell& cell,
                        uint32_t column, int32_t integerMode) {
  napi_value result = nullptr;
  switch (cell.kind) {
    case SqlKind::Integer:
      return integerCell(env, cache, column, cell.integer, integerMode);
    case SqlKind::Float:
      if (napi_create_double(env, cell.real, &result) != napi_ok) failedCall(env);
      return result;
    case SqlKind::Text:
      return textToJs(env, rows.bytes(cell), cell.size);
    case SqlKind::Blob:
      if (rows.isLarge(cell)) return blobToJsWithoutCopy(env, std::move(rows.largeBlob(cell)));
      return blobCopyToJs(env, rows.bytes(cell), cell.size);
    default:
      napi_get_null(env, &result);
      return result;
  }
}

// Converts column `column` of the row `statement` is positioned on.
napi_value liveToJs(napi_env env, const RowCache& cache, sqlite3_stmt* statement, int column,
                    int32_t integerMode) {
  napi_value result = nullptr;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return integerCell(env, cache, static_cast<uint32_t>(column),
                         sqlite3_column_int64(statement, column), integerMode);
    case SQLITE_FLOAT:
      if (napi_create_double(env, sqlite3_column_double(statement, column), &result) != napi_ok) {
        failedCall(env);
      }
      return result;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      int size = sqlite3_column_bytes(statement, column);
      return textToJs(env, reinterpret_cast<const char*>(text), text != nullptr ? size : 0);
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      int size = sqlite3_column_bytes(statement, column);
      return blobCopyToJs(env, blob, blob != nullptr ? size : 0);
    }
    default:
      napi_get_null(env, &result);
      return result;
  }
}

// The row factory for `mode`, or null. A generator that throws is never asked
// again in this environment; one that returns a non-function is asked again for
// the next row.
napi_value findRowFactory(napi_env env, RowCache& cache, RowMode mode) {
  Napi::FunctionReference& slot =
      mode == RowMode::Object ? cache.objectRowFactory : cache.arrayRowFactory;
  if (!slot.IsEmpty()) return slot.Value();
  AddonData* data = getAddonData(env);
  if (data == nullptr || data->rowFactoryGenerator.IsEmpty() || data->rowFactoryDisabled) {
    return nullptr;
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  size_t count = cache.columnNames.size();
  if (pending || count == 0 || count > kMaxFactoryColumns) return nullptr;

  napi_value names = nullptr;
  napi_value isArray = nullptr;
  napi_value undefined = nullptr;
  if (napi_create_array_with_length(env, count, &names) != napi_ok) return nullptr;
  for (size_t i = 0; i < count; i++) {
    napi_set_element(env, names, static_cast<uint32_t>(i), cache.nameHandles[i].Value());
  }
  napi_get_boolean(env, mode == RowMode::Array, &isArray);
  napi_get_undefined(env, &undefined);
  Napi::Value factory =
      callJs(Napi::Env(env), data->rowFactoryGenerator.Value(), undefined, {names, isArray});
  if (factory.IsEmpty()) {
    takePendingException(Napi::Env(env));
    data->rowFactoryDisabled = true;
    return nullptr;
  }
  if (!factory.IsFunction()) return nullptr;
  slot = Napi::Persistent(factory.As<Napi::Function>());
  return factory;
}

// Builds one row from `count` values produced by convert(i). With a factory the
// values are its arguments; otherwise an array, or a plain object whose properties
// are assigned (equal names: one property, last value, first position).
template <typename Convert>
napi_value buildRow(napi_env env, RowCache& cache, RowMode mode, uint32_t count,
                    napi_value factory, Convert&& convert) {
  if (factory != nullptr) {
    std::vector<napi_value>& values = cache.values;
    values.resize(count);
    for (uint32_t i = 0; i < count; i++) {
      values[i] = convert(i);
      if (values[i] == nullptr) return nullptr;
    }
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    Napi::Value row = callJs(Napi::Env(env), factory, undefined, values);
    return row.IsEmpty() ? nullptr : static_cast<napi_value>(row);
  }
  napi_value row = nullptr;
  if (mode == RowMode::Array) {
    if (napi_create_array_with_length(env, count, &row) != napi_ok) return nullptr;
    for (uint32_t i = 0; i < count; i++) {
      napi_value value = convert(i);
      if (value == nullptr || napi_set_element(env, row, i, value) != napi_ok) return nullptr;
    }
    return row;
  }
  if (napi_create_object(env, &row) != napi_ok) return nullptr;
  const napi_value* names = cache.names.data();
  for (uint32_t i = 0; i < count; i++) {
    napi_value value = convert(i);
    if (value == nullptr || napi_set_property(env, row, names[i], value) != napi_ok) return nullptr;
  }
  return row;
}

}  // namespace

void RowCache::release() {
  objectRowFactory.Reset();
  arrayRowFactory.Reset();
  nameHandles.clear();
  columnNames.clear();
  syncColumnNames.clear();
  syncNamesValid = false;
}

std::string columnSubject(const RowCache& cache, uint32_t column) {
  if (column < cache.columnNames.size()) return "column '" + cache.columnNames[column] + "'";
  return "result column " + std::to_string(column);
}

bool updateColumnNames(napi_env env, RowCache& cache, std::vector<std::string>& names) {
  if (sameNames(cache.columnNames, names)) return true;
  cache.objectRowFactory.Reset();
  cache.arrayRowFactory.Reset();
  cache.nameHandles.clear();
  cache.columnNames.clear();
  std::vector<Napi::Reference<Napi::Value>> handles;
  handles.reserve(names.size());
  for (const std::string& name : names) {
    // Property keys are internalized strings: cheaper to assign row after row.
    napi_value key = nullptr;
    if (node_api_create_property_key_utf8(env, name.data(), name.size(), &key) != napi_ok) {
      return failedCall(env);
    }
    handles.push_back(Napi::Reference<Napi::Value>::New(Napi::Value(env, key), 1));
  }
  cache.nameHandles = std::move(handles);
  cache.columnNames = std::move(names);
  return true;
}

bool refreshSyncColumnNames(napi_env env, RowCache& cache, sqlite3_stmt* statement) {
  int32_t reprepared = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
  int32_t columns = sqlite3_column_count(statement);
  if (!cache.syncNamesValid || cache.syncReprepareCount != reprepared ||
      cache.syncColumnCount != columns) {
    readColumnNames(statement, cache.syncColumnNames);
    cache.syncReprepareCount = reprepared;
    cache.syncColumnCount = columns;
    cache.syncNamesValid = true;
    if (!sameNames(cache.columnNames, cache.syncColumnNames)) {
      std::vector<std::string> names = cache.syncColumnNames;
      return updateColumnNames(env, cache, names);
    }
  }
  return true;
}

bool resolveNames(napi_env env, RowCache& cache) {
  size_t count = cache.nameHandles.size();
  cache.names.resize(count);
  for (size_t i = 0; i < count; i++) {
    cache.names[i] = cache.nameHandles[i].Value();
    if (cache.names[i] == nullptr) return failedCall(env);
  }
  return true;
}

napi_value rowToJs(napi_env env, RowCache& cache, RowSet& rows, size_t index, int32_t integerMode) {
  uint32_t count = rows.columnCount();
  CapturedCell* cells = rows.row(index);
  napi_value factory = findRowFactory(env, cache, RowMode::Object);
  // A factory only for rows of the cached shape; the plain-object path needs a
  // name for every column as well.
  if (count != cache.columnNames.size()) {
    factory = nullptr;
    if (count > cache.names.size()) {
      throwError(Napi::Env(env), "result row does not match its column names");
      return nullptr;
    }
  }
  return buildRow(env, cache, RowMode::Object, count, factory, [&](uint32_t i) {
    return capturedToJs(env, cache, rows, cells[i], i, integerMode);
  });
}

napi_value rowsToJs(napi_env env, RowCache& cache, RowSet& rows, int32_t integerMode) {
  size_t total = rows.rowCount();
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, total, &array) != napi_ok) {
    failedCall(env);
    return nullptr;
  }
  for (size_t start = 0; start < total; start += kRowBatch) {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) {
      failedCall(env);
      return nullptr;
    }
    size_t end = std::min(total, start + kRowBatch);
    bool ok = resolveNames(env, cache);
    for (size_t i = start; ok && i < end; i++) {
      napi_value row = rowToJs(env, cache, rows, i, integerMode);
      ok = row != nullptr && napi_set_element(env, array, static_cast<uint32_t>(i), row) == napi_ok;
    }
    closeScope(env, scope);
    if (!ok) {
      failedCall(env);
      return nullptr;
    }
  }
  return array;
}

napi_value syncRowToJs(napi_env env, RowCache& cache, sqlite3_stmt* statement, RowMode mode,
                       int32_t integerMode) {
  uint32_t count = static_cast<uint32_t>(sqlite3_column_count(statement));
  napi_value factory = findRowFactory(env, cache, mode);
  return buildRow(env, cache, mode, count, factory, [&](uint32_t i) {
    return liveToJs(env, cache, statement, static_cast<int>(i), integerMode);
  });
}

bool parseRowMode(napi_env env, napi_value value, bool& consumed, RowMode& mode) {
  consumed = false;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return failedCall(env);
  if (type != napi_object && type != napi_function) return true;
  bool is = false;
  if (napi_is_array(env, value, &is) != napi_ok) return failedCall(env);
  if (is) return true;
  if (!isBinaryDateOrRegExp(env, value, is)) return false;
  if (is) return true;

  napi_value rowMode = nullptr;
  if (napi_get_named_property(env, value, "rowMode", &rowMode) != napi_ok) return failedCall(env);
  napi_typeof(env, rowMode, &type);
  if (type == napi_undefined) return true;
  if (type == napi_string) {
    char text[8] = {0};
    size_t length = 0;
    napi_get_value_string_utf8(env, rowMode, text, sizeof(text), &length);
    // A longer string is cut at the buffer; it then matches neither word.
    if (length == 5 && std::string(text, length) == "array") {
      consumed = true;
      mode = RowMode::Array;
      return true;
    }
    if (length == 6 && std::string(text, length) == "object") {
      consumed = true;
      mode = RowMode::Object;
      return true;
    }
  }
  throwTypeError(Napi::Env(env), "rowMode must be 'object' or 'array'");
  return false;
}

}  // namespace tarnwick
