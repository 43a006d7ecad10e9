// Result rows to JavaScript: the per-statement column-name cache with its name
// handles and row factories, and the builders of object rows, array rows and row
// arrays. Everything here runs on the JavaScript thread.
//
// Column names become JavaScript strings once per statement (until they change),
// not once per row; arrays of rows are built in handle scopes of 256 rows, and the
// name handles are resolved once per such batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/addon_data.h"
#include "values/row_set.h"

namespace tarnwick {

enum class RowMode : uint8_t { Object, Array };

constexpr size_t kRowBatch = 256;           // rows per handle scope
constexpr size_t kMaxFactoryColumns = 256;  // wider rows never get a factory
constexpr size_t kMaxBuilderColumns = 64;   // wider rows are built property by property
constexpr size_t kBuilderArguments = 1024;  // values handed to one batch-builder call

// The row cache of one statement. JavaScript thread only.
struct RowCache {
  Napi::FunctionReference objectRowFactory;
  Napi::FunctionReference arrayRowFactory;
  // Row builders compiled for the current names when no factory is in use:
  // object single/batch, array single/batch. `builderRefused` remembers a
  // compilation that failed.
  Napi::FunctionReference builders[4];
  bool builderRefused[4] = {false, false, false, false};
  // Rows built one at a time for the current names: a builder is fetched only from
  // the second on, so that a statement run once costs no compiled function.
  uint32_t singleRows = 0;  // saturates at 2
  std::vector<std::string> columnNames;                 // names of the last conversion
  std::vector<Napi::Reference<Napi::Value>> nameHandles;  // one string per name, count 1
  // Synchronous route: names read from the live statement, and the key they were
  // read under (SQLite's re-prepare counter, column count).
  std::vector<std::string> syncColumnNames;
  bool syncNamesValid = false;
  int32_t syncReprepareCount = 0;
  int32_t syncColumnCount = 0;
  // Asynchronous gets: SQLite's re-prepare counter when the names of the cache were
  // captured by one, or -1 (not known; any change of the names sets it back). A get
  // that steps under the same count and column count captures no names.
  int32_t asyncNamesReprepared = -1;
  // Scratch reused by every row so that building a row allocates nothing of its own.
  std::vector<napi_value> names;   // name handles resolved for the current batch
  std::vector<napi_value> values;  // a factory's arguments
  std::vector<napi_property_descriptor> properties;  // one per name, values per row
  std::vector<napi_value> batch;   // the rows array, then the values of buffered rows

  // Releases the factories and name handles (statement finalized or collected).
  void release();
  void releaseBuilders() {
    for (int i = 0; i < 4; i++) {
      builders[i].Reset();
      builderRefused[i] = false;
    }
    singleRows = 0;
  }
};

// Makes `names` the cache's column names (creating the name handles) unless they
// are already; a change releases both factory slots. `names` may be moved from.
// False with an exception pending when a Node-API call failed.
bool updateColumnNames(napi_env env, RowCache& cache, std::vector<std::string>& names);

// Synchronous route: re-reads the names from `statement` when the cache is not
// valid or its key changed, then updates the column-name cache like above.
bool refreshSyncColumnNames(napi_env env, RowCache& cache, sqlite3_stmt* statement);

// Resolves the name handles into cache.names for the current handle scope.
bool resolveNames(napi_env env, RowCache& cache);

// The message subject of column `column`: "column 'name'" or "result column i".
std::string columnSubject(const RowCache& cache, uint32_t column);

// Appends rows to a JavaScript array: rows of the cached shape are buffered and
// handed to the batch row builder many at a time, other rows (a user's factory,
// no builder) are built and set one by one. Used with one handle scope per batch
// of rows: begin() after opening the scope, flush() before closing it.
class RowAppender {
 public:
  RowAppender(napi_env env, RowCache& cache, RowMode mode, napi_value array);
  bool begin();
  bool appendCaptured(RowSet& rows, size_t index, IntegerMode integerMode);
  bool appendLive(sqlite3_stmt* statement, IntegerMode integerMode);
  bool flush();

 private:
  template <typename Convert>
  bool append(uint32_t count, Convert&& convert);

  napi_env env_;
  RowCache& cache_;
  RowMode mode_;
  napi_value array_;
  napi_value builder_ = nullptr;  // for the current scope, once more than one row came
  uint32_t buffered_ = 0;         // rows waiting in cache_.batch
  uint32_t appended_ = 0;         // rows in the array
};

// One captured row in `mode` (or a factory's result). A plain object needs the
// names resolved in the current scope: `namesResolved` when the caller did
// (resolveNames, once for many rows); otherwise they are resolved here, only for
// that path (a factory takes the values alone). Null with an exception pending on
// failure.
napi_value rowToJs(napi_env env, RowCache& cache, RowSet& rows, size_t index, RowMode mode,
                   IntegerMode integerMode, bool namesResolved);

// All captured rows as an array, in batches of 256 rows per handle scope.
napi_value rowsToJs(napi_env env, RowCache& cache, RowSet& rows, RowMode mode, IntegerMode integerMode);

// The current row of `statement` in `mode`. Needs refreshSyncColumnNames.
napi_value syncRowToJs(napi_env env, RowCache& cache, sqlite3_stmt* statement, RowMode mode,
                       IntegerMode integerMode);

// Offers the last argument of getSync/allSync as an options object. `consumed`
// tells whether it was one (then `mode` is set). False with an exception pending
// (a throwing getter, or the TypeError for an invalid rowMode).
bool parseRowMode(napi_env env, napi_value value, bool& consumed, RowMode& mode);

}  // namespace tarnwick
