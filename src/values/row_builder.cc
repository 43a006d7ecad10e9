// Building JavaScript rows from captured rows and from live statements.
#include "values/row_builder.h"

#include <algorithm>

#include "core/emit.h"
#include "core/errors.h"
#include "core/scopes.h"
#include "values/bind_value.h"
#include "values/js_integer.h"

namespace tarnwick {
namespace {

bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

napi_value integerCell(napi_env env, const RowCache& cache, uint32_t column, int64_t value,
                       IntegerMode integerMode) {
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
                        uint32_t column, IntegerMode integerMode) {
  napi_value result = nullptr;
  switch (cell.kind) {
    case SqlKind::Integer:
      return integerCell(env, cache, column, cell.integer, integerMode);
    case SqlKind::Float:
      if (napi_create_double(env, cell.real, &result) != napi_ok) napiCallFailed(env);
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

// Converts column `column` of the row `statement` is positioned on. The caller
// holds the connection mutex, so the value accessors need not take it again.
napi_value liveToJs(napi_env env, const RowCache& cache, sqlite3_stmt* statement, int column,
                    IntegerMode integerMode) {
  return sqliteValueToJs(env, sqlite3_column_value(statement, column), integerMode,
                         [&] { return columnSubject(cache, static_cast<uint32_t>(column)); });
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

// JSON-style string literal of UTF-8 `text` for generated source.
void appendStringLiteral(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Generated source of a row builder for the cached names. The single form takes
// one row's values as arguments and returns the row; the batch form takes the
// array of rows first, then the values of any number of rows, and pushes them.
std::string builderSource(const std::vector<std::string>& names, RowMode mode, bool batch) {
  size_t count = names.size();
  auto value = [&](size_t i) {
    return batch ? (i == 0 ? std::string("v[j]") : "v[j + " + std::to_string(i) + "]")
                 : "v" + std::to_string(i);
  };
  std::string literal = mode == RowMode::Object ? "{" : "[";
  for (size_t i = 0; i < count; i++) {
    if (i > 0) literal += ',';
    if (mode == RowMode::Object) {
      // A literal "__proto__" key would set the prototype: compute that one.
      bool proto = names[i] == "__proto__";
      if (proto) literal += '[';
      appendStringLiteral(literal, names[i]);
      literal += proto ? "]:" : ":";
    }
    literal += value(i);
  }
  literal += mode == RowMode::Object ? "}" : "]";
  if (batch) {
    return "(function (rows, ...v) { for (let j = 0; j < v.length; j += " + std::to_string(count) +
           ") rows.push(" + literal + "); })";
  }
  std::string source = "(function (";
  for (size_t i = 0; i < count; i++) source += (i ? "," : "") + value(i);
  return source + ") { return " + literal + "; })";
}

// The row builder for the cached names: a small compiled function (shared by every
// statement of the environment with these names, see SourceCache) that makes rows
// as object (or array) literals, so that V8 allocates each row with its final
// shape at once instead of growing it property by property, and, in batch form,
// appends many rows per call. Null when there is none (no names, too many, or
// compilation refused); rows are then built property by property.
napi_value findRowBuilder(napi_env env, RowCache& cache, RowMode mode, bool batch) {
  if (!batch && cache.singleRows < 2 && cache.singleRows++ == 0) return nullptr;
  int slotIndex = (mode == RowMode::Object ? 0 : 2) + (batch ? 1 : 0);
  Napi::FunctionReference& slot = cache.builders[slotIndex];
  if (!slot.IsEmpty()) return slot.Value();
  size_t count = cache.columnNames.size();
  if (cache.builderRefused[slotIndex] || count == 0 || count > kMaxBuilderColumns) return nullptr;
  AddonData* data = getAddonData(env);
  napi_value builder =
      data == nullptr ? nullptr
                      : data->rowBuilders.function(env, builderSource(cache.columnNames, mode, batch));
  if (builder == nullptr) {
    cache.builderRefused[slotIndex] = true;
    return nullptr;
  }
  slot = Napi::Persistent(Napi::Function(env, builder));
  return builder;
}

// Builds one row from `count` values produced by convert(i). With a factory (the
// user's, or the single-row builder) the values are its arguments; otherwise an
// array, or a plain object whose properties are defined in column order (equal
// names: one property, last value, first position; the names must be resolved).
// Defining, not assigning: a column named "__proto__" stays a column, and setters
// on Object.prototype never run.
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
  napi_property_descriptor* properties = cache.properties.data();
  for (uint32_t i = 0; i < count; i++) {
    properties[i].value = convert(i);
    if (properties[i].value == nullptr) return nullptr;
  }
  if (napi_define_properties(env, row, count, properties) != napi_ok) return nullptr;
  return row;
}

}  // namespace

void RowCache::release() {
  objectRowFactory.Reset();
  arrayRowFactory.Reset();
  releaseBuilders();
  nameHandles.clear();
  columnNames.clear();
  syncColumnNames.clear();
  syncNamesValid = false;
  asyncNamesReprepared = -1;
}

std::string columnSubject(const RowCache& cache, uint32_t column) {
  if (column < cache.columnNames.size()) return "column '" + cache.columnNames[column] + "'";
  return "result column " + std::to_string(column);
}

bool updateColumnNames(napi_env env, RowCache& cache, std::vector<std::string>& names) {
  if (sameNames(cache.columnNames, names)) return true;
  cache.asyncNamesReprepared = -1;
  cache.objectRowFactory.Reset();
  cache.arrayRowFactory.Reset();
  cache.releaseBuilders();
  cache.nameHandles.clear();
  cache.columnNames.clear();
  std::vector<Napi::Reference<Napi::Value>> handles;
  handles.reserve(names.size());
  for (const std::string& name : names) {
    // Property keys are internalized strings: cheaper to assign row after row.
    napi_value key = nullptr;
    if (node_api_create_property_key_utf8(env, name.data(), name.size(), &key) != napi_ok) {
      return napiCallFailed(env);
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
  cache.properties.resize(count);
  for (size_t i = 0; i < count; i++) {
    cache.names[i] = cache.nameHandles[i].Value();
    if (cache.names[i] == nullptr) return napiCallFailed(env);
    cache.properties[i] = {nullptr, cache.names[i], nullptr, nullptr, nullptr, nullptr,
                           napi_default_jsproperty, nullptr};
  }
  return true;
}

napi_value rowToJs(napi_env env, RowCache& cache, RowSet& rows, size_t index, RowMode mode,
                   IntegerMode integerMode, bool namesResolved) {
  uint32_t count = rows.columnCount();
  CapturedCell* cells = rows.row(index);
  // A factory only for rows of the cached shape; the plain-object path needs a
  // name for every column as well.
  napi_value factory = nullptr;
  if (count == cache.columnNames.size()) {
    factory = findRowFactory(env, cache, mode);
    if (factory == nullptr) factory = findRowBuilder(env, cache, mode, false);
  }
  if (factory == nullptr && mode == RowMode::Object) {
    if (!namesResolved && !resolveNames(env, cache)) return nullptr;
    if (count > cache.names.size()) {
      throwFailure(Napi::Env(env), "result row does not match its column names");
      return nullptr;
    }
  }
  return buildRow(env, cache, mode, count, factory, [&](uint32_t i) {
    return capturedToJs(env, cache, rows, cells[i], i, integerMode);
  });
}

napi_value syncRowToJs(napi_env env, RowCache& cache, sqlite3_stmt* statement, RowMode mode,
                       IntegerMode integerMode) {
  uint32_t count = static_cast<uint32_t>(sqlite3_column_count(statement));
  napi_value factory = findRowFactory(env, cache, mode);
  if (factory == nullptr && count == cache.columnNames.size()) {
    factory = findRowBuilder(env, cache, mode, false);
  }
  // Only rows built property by property need the names as handles.
  if (factory == nullptr && mode == RowMode::Object && !resolveNames(env, cache)) return nullptr;
  return buildRow(env, cache, mode, count, factory, [&](uint32_t i) {
    return liveToJs(env, cache, statement, static_cast<int>(i), integerMode);
  });
}

RowAppender::RowAppender(napi_env env, RowCache& cache, RowMode mode, napi_value array)
    : env_(env), cache_(cache), mode_(mode), array_(array) {}

bool RowAppender::begin() {
  if (!resolveNames(env_, cache_)) return false;
  // A result of one row is built without a builder: compiling one pays off for more.
  builder_ = appended_ > 0 ? findRowBuilder(env_, cache_, mode_, true) : nullptr;
  cache_.batch.assign(1, array_);
  return true;
}

bool RowAppender::flush() {
  if (buffered_ == 0) return true;
  napi_value undefined = nullptr;
  napi_get_undefined(env_, &undefined);
  Napi::Value result = callJs(Napi::Env(env_), builder_, undefined, cache_.batch);
  cache_.batch.resize(1);
  appended_ += buffered_;
  buffered_ = 0;
  return !result.IsEmpty();
}

template <typename Convert>
bool RowAppender::append(uint32_t count, Convert&& convert) {
  // The user's factory, asked per row, comes first; otherwise rows of the cached
  // shape go to the batch builder.
  napi_value factory = count == cache_.columnNames.size() ? findRowFactory(env_, cache_, mode_) : nullptr;
  if (factory == nullptr && builder_ == nullptr && appended_ == 1 && buffered_ == 0) {
    builder_ = findRowBuilder(env_, cache_, mode_, true);
  }
  if (factory == nullptr && builder_ != nullptr && count == cache_.columnNames.size()) {
    std::vector<napi_value>& batch = cache_.batch;
    for (uint32_t i = 0; i < count; i++) {
      napi_value value = convert(i);
      if (value == nullptr) return false;
      batch.push_back(value);
    }
    buffered_++;
    return batch.size() + count <= kBuilderArguments || flush();
  }
  if (!flush()) return false;
  if (factory == nullptr && mode_ == RowMode::Object && count > cache_.names.size()) {
    throwFailure(Napi::Env(env_), "result row does not match its column names");
    return false;
  }
  napi_value row = buildRow(env_, cache_, mode_, count, factory, convert);
  return row != nullptr && napi_set_element(env_, array_, appended_++, row) == napi_ok;
}

bool RowAppender::appendCaptured(RowSet& rows, size_t index, IntegerMode integerMode) {
  CapturedCell* cells = rows.row(index);
  return append(rows.columnCount(), [&](uint32_t i) {
    return capturedToJs(env_, cache_, rows, cells[i], i, integerMode);
  });
}

bool RowAppender::appendLive(sqlite3_stmt* statement, IntegerMode integerMode) {
  return append(static_cast<uint32_t>(sqlite3_column_count(statement)), [&](uint32_t i) {
    return liveToJs(env_, cache_, statement, static_cast<int>(i), integerMode);
  });
}

napi_value rowsToJs(napi_env env, RowCache& cache, RowSet& rows, RowMode mode, IntegerMode integerMode) {
  size_t total = rows.rowCount();
  napi_value array = nullptr;
  if (napi_create_array(env, &array) != napi_ok) {
    napiCallFailed(env);
    return nullptr;
  }
  RowAppender appender(env, cache, mode, array);
  for (size_t start = 0; start < total; start += kRowBatch) {
    bool ok = false;
    {
      BatchHandleScope scope(env);
      if (!scope.ok()) {
        napiCallFailed(env);
        return nullptr;
      }
      size_t end = std::min(total, start + kRowBatch);
      ok = appender.begin();
      for (size_t i = start; ok && i < end; i++) ok = appender.appendCaptured(rows, i, integerMode);
      ok = ok && appender.flush();
    }
    if (!ok) {
      napiCallFailed(env);
      return nullptr;
    }
  }
  return array;
}

bool parseRowMode(napi_env env, napi_value value, bool& consumed, RowMode& mode) {
  consumed = false;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return napiCallFailed(env);
  if (type != napi_object && type != napi_function) return true;
  bool is = false;
  if (napi_is_array(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  if (!isBinaryDateOrRegExp(env, value, is)) return false;
  if (is) return true;

  napi_value rowMode = nullptr;
  if (napi_get_named_property(env, value, "rowMode", &rowMode) != napi_ok) return napiCallFailed(env);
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
