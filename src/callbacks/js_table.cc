// JsTable: the virtual-table module behind db.table(), the JavaScript-thread side of
// its requests, its registration (Database::_registerTable) and its release.
#include "callbacks/js_table.h"

#include <algorithm>
#include <cctype>

#include "callbacks/js_call_answer.h"
#include "callbacks/sqlite_callbacks.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/wrapped_class.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/js_thread_operation.h"
#include "database/teardown.h"
#include "values/bind_value.h"

namespace tarnwick {
namespace {

// Rows per round trip: a scan starts with a small batch (a LIMIT 1 query should not
// make the generator produce hundreds of rows) and doubles it up to the largest; a
// batch also ends once its text and blobs pass the byte budget, so a scan holds at
// most about one budget of rows on the worker whatever the table's size.
constexpr size_t kFirstBatchRows = 16;
constexpr size_t kLargestBatchRows = 256;
constexpr size_t kBatchBytes = 1 << 20;

std::string removedMessage(const std::string& name) {
  return "table '" + name + "' was removed (its connection closed) while a query on it was running";
}

std::string syncRefusalMessage(const std::string& name) {
  return "table '" + name +
         "' cannot be read from a synchronous method (getSync/runSync/allSync): the JavaScript "
         "thread is blocked inside SQLite and cannot run its rows generator, which would "
         "deadlock. Use the asynchronous get/run/all/each instead.";
}

// A name as a quoted SQL identifier.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string makeDeclaration(const JsTable::Definition& d) {
  std::string sql = "CREATE TABLE x(";
  for (size_t i = 0; i < d.columns.size(); i++) {
    if (i > 0) sql += ", ";
    sql += quoted(d.columns[i]);
    if (!d.types[i].empty()) sql += " " + d.types[i];
  }
  for (const std::string& parameter : d.parameters) sql += ", " + quoted(parameter) + " HIDDEN";
  return sql + ")";
}

// One request of a scan. The poster fills the inputs; the JavaScript thread the batch.
struct TableCall : JsCallRequest {
  TableCall(JsTable* table, Database* db, CallKind kind) : JsCallRequest(table, db, kind) {}
  ~TableCall() override {
    if (holdsTable) static_cast<JsTable*>(answerer)->drop();
  }

  // In: the iteration to continue (TableFetch), to close (TableClose), or to close
  // before a new one opens (TableOpen; 0 for none). Out: the iteration that stays
  // open, 0 once it finished or was closed.
  uint64_t iteration = 0;
  uint32_t given = 0;       // TableOpen: bit i set when parameter i has a value
  size_t batchRows = 0;     // most rows to answer
  bool holdsTable = false;  // a detached request holds the table until it is freed
  // Out: the rows, row after row; finished once the generator is done.
  std::vector<SqlValue> values;
  size_t rows = 0;
  bool finished = false;
};

// ---- The virtual table (whatever thread steps the statement) ----

struct TableVtab : sqlite3_vtab {
  JsTable* table = nullptr;
};

// Touched only by the thread stepping the statement; the JavaScript thread reads
// `parameters` while that thread waits for a TableOpen answer.
struct TableCursor : sqlite3_vtab_cursor {
  uint64_t iteration = 0;     // open on the JavaScript thread; 0 for none
  std::vector<SqlValue> values;  // the current batch
  size_t rows = 0;
  size_t position = 0;
  bool finished = true;
  size_t nextBatch = kFirstBatchRows;
  int64_t rowid = 0;
  std::vector<SqlValue> parameters;  // this scan's arguments (NULL for those not given)
};

JsTable& tableOf(sqlite3_vtab_cursor* cursor) { return *static_cast<TableVtab*>(cursor->pVtab)->table; }

int failScan(sqlite3_vtab_cursor* cursor, const std::string& message) {
  sqlite3_free(cursor->pVtab->zErrMsg);
  cursor->pVtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
  return SQLITE_ERROR;
}

int xConnect(sqlite3* handle, void* aux, int, const char* const*, sqlite3_vtab** out, char** error) {
  auto* table = static_cast<JsTable*>(aux);
  int rc = sqlite3_declare_vtab(handle, table->declaration.c_str());
  if (rc != SQLITE_OK) {
    *error = sqlite3_mprintf("table '%s': %s", table->definition.name.c_str(), sqlite3_errmsg(handle));
    return rc;
  }
  if (table->definition.directOnly) sqlite3_vtab_config(handle, SQLITE_VTAB_DIRECTONLY);
  auto* vtab = new TableVtab();
  vtab->table = table;
  *out = vtab;
  return SQLITE_OK;
}

int xDisconnect(sqlite3_vtab* vtab) {
  delete static_cast<TableVtab*>(vtab);
  return SQLITE_OK;
}

// Every parameter with a usable equality constraint is passed to xFilter, in
// parameter order; idxNum records which ones. A parameter whose equality
// constraints are all unusable in this plan makes the plan impossible
// (SQLITE_CONSTRAINT), so that SQLite orders the join to supply it. A parameter with
// no equality constraint at all is not given: the generator receives undefined.
int xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  JsTable& table = *static_cast<TableVtab*>(vtab)->table;
  const int columns = static_cast<int>(table.columnCount());
  const int parameters = static_cast<int>(table.parameterCount());
  int usable[JsTable::kMaxParameters];
  bool unusable[JsTable::kMaxParameters];
  std::fill(usable, usable + parameters, -1);
  std::fill(unusable, unusable + parameters, false);
  for (int i = 0; i < info->nConstraint; i++) {
    const auto& constraint = info->aConstraint[i];
    int parameter = constraint.iColumn - columns;
    if (parameter < 0 || parameter >= parameters || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!constraint.usable) {
      unusable[parameter] = true;
    } else if (usable[parameter] < 0) {
      usable[parameter] = i;
    }
  }
  uint32_t given = 0;
  int argument = 0;
  for (int p = 0; p < parameters; p++) {
    if (usable[p] >= 0) {
      info->aConstraintUsage[usable[p]].argvIndex = ++argument;
      info->aConstraintUsage[usable[p]].omit = 1;
      given |= 1u << p;
    } else if (unusable[p]) {
      return SQLITE_CONSTRAINT;
    }
  }
  info->idxNum = static_cast<int>(given);
  info->estimatedCost = 1000.0;
  info->estimatedRows = 1000;
  return SQLITE_OK;
}

int xOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = new TableCursor();
  return SQLITE_OK;
}

// Posts `call` and takes its batch into the cursor. SQLite's error code on failure.
int runCall(sqlite3_vtab_cursor* base, Database& db, TableCall& call) {
  auto* cursor = static_cast<TableCursor*>(base);
  call.batchRows = cursor->nextBatch;
  cursor->nextBatch = std::min(cursor->nextBatch * 2, kLargestBatchRows);
  callOnJsThread(db, call);
  cursor->iteration = call.iteration;
  cursor->values.swap(call.values);
  cursor->rows = call.failed ? 0 : call.rows;
  cursor->position = 0;
  cursor->finished = call.failed || call.finished;
  return call.failed ? failScan(base, call.failureMessage) : SQLITE_OK;
}

// The connection when the scan may post to the JavaScript thread; null with the
// scan failed (`rc`) otherwise.
Database* postingConnection(sqlite3_vtab_cursor* cursor, int& rc) {
  JsTable& table = tableOf(cursor);
  Database* db = table.connection.load(std::memory_order_acquire);
  if (db == nullptr || table.isReleased()) {
    rc = failScan(cursor, removedMessage(table.definition.name));
    return nullptr;
  }
  if (db->inSyncCall() || table.onJsThread()) {
    rc = failScan(cursor, syncRefusalMessage(table.definition.name));
    return nullptr;
  }
  // An interrupted statement ends at its next jump; no batch is made for it.
  if (sqlite3_is_interrupted(db->handle())) {
    rc = SQLITE_INTERRUPT;
    return nullptr;
  }
  return db;
}

int xFilter(sqlite3_vtab_cursor* base, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = static_cast<TableCursor*>(base);
  JsTable& table = tableOf(base);
  int rc = SQLITE_OK;
  Database* db = postingConnection(base, rc);
  cursor->rows = cursor->position = 0;
  cursor->finished = true;
  cursor->rowid = 0;
  if (db == nullptr) return rc;
  auto given = static_cast<uint32_t>(idxNum);
  cursor->parameters.assign(table.parameterCount(), SqlValue());
  int next = 0;
  for (size_t p = 0; p < table.parameterCount() && next < argc; p++) {
    if ((given & (1u << p)) != 0) cursor->parameters[p] = captureValue(argv[next++]);
  }
  TableCall call(&table, db, CallKind::TableOpen);
  call.iteration = cursor->iteration;  // a scan started again closes the previous one
  call.given = given;
  call.arguments = cursor->parameters.data();
  call.argumentCount = cursor->parameters.size();
  cursor->nextBatch = kFirstBatchRows;
  return runCall(base, *db, call);
}

int xNext(sqlite3_vtab_cursor* base) {
  auto* cursor = static_cast<TableCursor*>(base);
  cursor->rowid++;
  if (++cursor->position < cursor->rows || cursor->finished) return SQLITE_OK;
  int rc = SQLITE_OK;
  Database* db = postingConnection(base, rc);
  if (db == nullptr) return rc;
  TableCall call(&tableOf(base), db, CallKind::TableFetch);
  call.iteration = cursor->iteration;
  return runCall(base, *db, call);
}

int xEof(sqlite3_vtab_cursor* base) {
  auto* cursor = static_cast<TableCursor*>(base);
  return cursor->position >= cursor->rows ? 1 : 0;
}

int xColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  auto* cursor = static_cast<TableCursor*>(base);
  size_t columns = tableOf(base).columnCount();
  auto index = static_cast<size_t>(column);
  if (index < columns) {
    resultSqlValue(context, cursor->values[cursor->position * columns + index]);
  } else if (index - columns < cursor->parameters.size()) {
    resultSqlValue(context, cursor->parameters[index - columns]);
  } else {
    sqlite3_result_null(context);
  }
  return SQLITE_OK;
}

int xRowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<TableCursor*>(base)->rowid + 1;
  return SQLITE_OK;
}

// A scan that ends before its generator is done closes the iterator (return(), so
// that its finally blocks run). From a worker the close is waited for, so it has
// run when the query's result arrives; where waiting is impossible (the JavaScript
// thread itself is inside SQLite) it is posted without waiting.
int xClose(sqlite3_vtab_cursor* base) {
  auto* cursor = static_cast<TableCursor*>(base);
  JsTable& table = tableOf(base);
  Database* db = table.connection.load(std::memory_order_acquire);
  if (cursor->iteration != 0 && db != nullptr) {
    bool canWait = !db->inSyncCall() && !table.onJsThread();
    if (canWait) {
      TableCall call(&table, db, CallKind::TableClose);
      call.iteration = cursor->iteration;
      callOnJsThread(*db, call);
    } else if (JsCallChannel* channel = db->callbacks().channel) {
      auto* call = new TableCall(&table, db, CallKind::TableClose);
      call->iteration = cursor->iteration;
      table.hold();
      call->holdsTable = true;
      channel->postDetached(call);
    }
  }
  delete cursor;
  return SQLITE_OK;
}

// ---- Registration (JavaScript thread) ----

class RegisterTableOperation : public JsThreadOperation {
 public:
  RegisterTableOperation(Database* db, JsTable::Definition definition, Napi::Function rows)
      : JsThreadOperation(db), definition_(std::move(definition)), rows_(Napi::Persistent(rows)) {}

 protected:
  void run(Napi::Env) override {
    for (JsTable* existing : db->callbacks().tables) {
      if (sqlite3_stricmp(existing->definition.name.c_str(), definition_.name.c_str()) == 0) {
        reportError(SQLITE_ERROR, "table '" + definition_.name + "' is already defined on this connection");
        return;
      }
    }
    if (!ensureCallChannel(*db)) {
      reportError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
      return;
    }
    auto* table = new JsTable(db, std::move(definition_), rows_.Value());
    rows_.Reset();
    table->hold();  // SQLite's, given back by the module's destructor (also on failure)
    int code = sqlite3_create_module_v2(db->handle(), table->definition.name.c_str(), &JsTable::kModule,
                                        table, JsTable::sqliteDestructor);
    if (code != SQLITE_OK) {
      reportSqliteError(code);
      table->dropFromConnection();
      return;
    }
    db->callbacks().tables.push_back(table);
  }

 private:
  JsTable::Definition definition_;
  Napi::FunctionReference rows_;
};

// A declared type: words of letters, digits and underscores, optionally followed by
// a parenthesized size ("VARCHAR(20)", "DECIMAL(10, 2)"); nothing that could end the
// declaration.
bool isDeclaredType(const std::string& type) {
  int depth = 0;
  for (char c : type) {
    if (c == '(') {
      if (++depth > 1) return false;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (c == ',') {
      if (depth == 0) return false;  // would declare another column
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == '+' ||
                 c == '-' || c == '.')) {
      return false;
    }
  }
  return depth == 0;
}

// Reads an array of strings into `out`; false after throwing.
bool readStrings(Napi::Env env, Napi::Value value, size_t index, std::vector<std::string>& out) {
  if (!value.IsArray()) {
    throwTypeError(env, "Argument " + std::to_string(index) + " must be an array of strings");
    return false;
  }
  auto array = value.As<Napi::Array>();
  uint32_t length = array.Length();
  for (uint32_t i = 0; i < length; i++) {
    Napi::Value element = array.Get(i);
    if (element.IsEmpty()) return false;
    if (!element.IsString()) {
      throwTypeError(env, "Argument " + std::to_string(index) + " must be an array of strings");
      return false;
    }
    out.push_back(utf8UpToNul(element.As<Napi::String>()));
  }
  return true;
}

}  // namespace

// ---- JsTable ----

const sqlite3_module JsTable::kModule = {
    0,            // iVersion
    nullptr,      // xCreate: eponymous only, CREATE VIRTUAL TABLE cannot use it
    xConnect,
    xBestIndex,
    xDisconnect,
    nullptr,      // xDestroy
    xOpen,
    xClose,
    xFilter,
    xNext,
    xEof,
    xColumn,
    xRowid,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
};

JsTable::JsTable(Database* owner, Definition d, Napi::Function rows)
    : connection(owner),
      definition(std::move(d)),
      declaration(makeDeclaration(definition)),
      jsThread(std::this_thread::get_id()),
      rows_(Napi::Persistent(rows)),
      heldEntry_(holdThroughOwner(owner->Env(), owner->Value(), {rows_})) {}

void JsTable::drop() {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void JsTable::sqliteDestructor(void* table) {
  auto* self = static_cast<JsTable*>(table);
  self->released_.store(true, std::memory_order_release);
  self->drop();
}

void JsTable::dropFromConnection() {
  released_.store(true, std::memory_order_release);
  if (!jsReleased_) {
    jsReleased_ = true;
    rows_.Reset();
    for (auto& [id, iteration] : iterations_) letGoOfEntry(iteration.heldEntry);
    iterations_.clear();
    letGoOfEntry(heldEntry_);
    heldEntry_ = 0;
  }
  connection.store(nullptr, std::memory_order_release);
  drop();
}

bool JsTable::addIteration(uint64_t id, Napi::Object iterator, Napi::Function next) {
  // The connection may have let go while rows() ran.
  Database* owner = connection.load(std::memory_order_relaxed);
  if (jsReleased_ || owner == nullptr) return false;
  Iteration& iteration = iterations_[id];
  iteration.iterator = Napi::Persistent(iterator);
  iteration.next = Napi::Persistent(next);
  iteration.heldEntry = holdThroughOwner(owner->Env(), owner->Value(), {iteration.iterator, iteration.next});
  return true;
}

void JsTable::eraseIteration(Iterations::iterator found) {
  letGoOfEntry(found->second.heldEntry);
  iterations_.erase(found);
}

void JsTable::letGoOfEntry(uint32_t entry) {
  Database* owner = connection.load(std::memory_order_relaxed);
  // A connection being destroyed goes with its object, and the entry with it.
  if (owner != nullptr && !owner->isDestroying()) letGoFromOwner(owner->Env(), *owner, entry);
}

std::string JsTable::shuttingDownText() const {
  return "the JavaScript environment is shutting down; table '" + definition.name + "' cannot be read";
}

// The JavaScript-thread side of one request, or of making a batch ahead. Every step
// that ran JavaScript checks `owned_` before it touches the request again. A Node-API
// call can fail at any step once the environment stops running JavaScript (a Worker
// is terminated from another thread), so no result is used before it is checked;
// `alive()` then turns false and the scan fails as shutting down.
class JsTable::Call {
 public:
  Call(Napi::Env env, JsTable& table, TableCall* call, const bool& owned)
      : env_(env), table_(table), call_(call), owned_(owned), name_(table.definition.name) {}

  void run() {
    switch (call_->kind) {
      case CallKind::TableOpen: open(); break;
      case CallKind::TableFetch: fetch(); break;
      case CallKind::TableClose: close(call_->iteration); call_->iteration = 0; break;
      default: break;
    }
  }

  // False once a failed call turned out to mean that JavaScript can no longer run.
  bool alive() const { return alive_; }

  // Makes the next batch of iteration `id` ahead of the request for it.
  void makeAhead(uint64_t id) {
    auto found = table_.iterations_.find(id);
    if (found == table_.iterations_.end() || found->second.aheadReady) return;
    Napi::Object iterator = found->second.iterator.Value();
    Napi::Function next = found->second.next.Value();
    Batch batch;
    fill(batch, iterator, next, found->second.aheadRows);
    // The generator may have closed or reopened iterations meanwhile.
    found = table_.iterations_.find(id);
    if (found == table_.iterations_.end()) return;
    found->second.ahead = std::move(batch);
    found->second.aheadReady = true;
  }

 private:
  void open() {
    if (call_->iteration != 0) {
      close(call_->iteration);
      if (!owned_) return;
      call_->iteration = 0;
    }
    if (table_.isReleased()) return call_->fail(removedMessage(name_));
    IntegerMode mode = table_.definition.integerMode >= 0
                           ? static_cast<IntegerMode>(table_.definition.integerMode)
                           : call_->connection->integerMode();
    std::vector<napi_value> argv(call_->argumentCount, env_.Undefined());
    for (size_t i = 0; i < call_->argumentCount; i++) {
      if ((call_->given & (1u << i)) == 0) continue;
      std::string subject = "argument " + std::to_string(i + 1) + " of table '" + name_ + "'";
      Napi::Value value = valueToJs(env_, call_->arguments[i], mode, subject);
      if (value.IsEmpty()) return capture("cannot pass " + subject + " to JavaScript: ");
      argv[i] = value;
    }
    Napi::Value made = callJs(env_, table_.rows_.Value(), env_.Undefined(), argv);
    if (!owned_) return;
    if (made.IsEmpty()) return capture("table '" + name_ + "' threw: ");
    if (!made.IsObject()) return refuse("rows() must return an iterator (write it as a generator function)");
    Napi::Object iterator = made.As<Napi::Object>();
    Napi::Value next = iterator.Get("next");
    if (!owned_) return;
    if (next.IsEmpty()) return capture("table '" + name_ + "' threw: ");
    if (!next.IsFunction()) return refuse("rows() must return an iterator (write it as a generator function)");
    uint64_t id = ++table_.lastIteration_;
    if (!table_.addIteration(id, iterator, next.As<Napi::Function>())) return call_->fail(removedMessage(name_));
    call_->iteration = id;
    Batch batch;
    fill(batch, iterator, next.As<Napi::Function>(), call_->batchRows);
    if (!owned_) return;
    deliver(batch);
  }

  void fetch() {
    if (table_.isReleased()) return call_->fail(removedMessage(name_));
    auto found = table_.iterations_.find(call_->iteration);
    if (found == table_.iterations_.end()) return call_->fail(removedMessage(name_));
    Iteration& iteration = found->second;
    if (iteration.aheadReady) {
      iteration.aheadReady = false;
      Batch batch = std::move(iteration.ahead);
      iteration.ahead = Batch();
      return deliver(batch);
    }
    Batch batch;
    fill(batch, iteration.iterator.Value(), iteration.next.Value(), call_->batchRows);
    if (!owned_) return;
    deliver(batch);
  }

  // Hands `batch` to the request; ends the iteration once it is done or failed, and
  // otherwise asks for its next batch to be made ahead.
  void deliver(Batch& batch) {
    uint64_t id = call_->iteration;
    call_->values = std::move(batch.values);
    call_->rows = batch.rows;
    call_->finished = batch.finished;
    if (batch.failed) {
      call_->fail(std::move(batch.failureMessage));
      if (!batch.cause.IsEmpty()) call_->connection->capturePendingCause(batch.cause.Value());
      batch.cause.Reset();
    }
    if (batch.failed || batch.finished) {
      if (batch.closeAfter) {
        close(id);
      } else {
        auto found = table_.iterations_.find(id);
        if (found != table_.iterations_.end()) table_.eraseIteration(found);
      }
      call_->iteration = 0;
      return;
    }
    auto found = table_.iterations_.find(id);
    if (found == table_.iterations_.end()) return;
    found->second.aheadRows = std::min(std::max<size_t>(call_->rows, kFirstBatchRows) * 2, kLargestBatchRows);
    table_.wantsAhead_ = id;
  }

  // Pulls up to `maxRows` rows from the iterator into `out`.
  void fill(Batch& out, Napi::Object iterator, Napi::Function next, size_t maxRows) {
    const size_t columns = table_.columnCount();
    Napi::Value doneKey = propertyKey("done");
    Napi::Value valueKey = propertyKey("value");
    if (doneKey.IsEmpty() || valueKey.IsEmpty()) return captureInto(out, "", false);
    out.values.reserve(columns * std::min(maxRows, kLargestBatchRows));
    size_t bytes = 0;
    BindValue converted;
    const std::string noName;
    while (out.rows < maxRows && bytes < kBatchBytes) {
      Napi::Value step = callJs(env_, next, iterator, 0, nullptr);
      if (!owned_) return;
      // A generator that threw is done: no return() for it.
      if (step.IsEmpty()) return captureInto(out, "table '" + name_ + "' threw: ", false);
      if (!step.IsObject()) return refuseInto(out, "its iterator's next() returned a non-object");
      Napi::Object result = step.As<Napi::Object>();
      Napi::Value done = result.Get(doneKey);
      if (!owned_) return;
      if (done.IsEmpty()) return captureInto(out, "", true);
      Napi::Boolean isDone = done.ToBoolean();
      if (isDone.IsEmpty()) return captureInto(out, "", true);
      if (isDone.Value()) {
        out.finished = true;
        return;
      }
      Napi::Value row = result.Get(valueKey);
      if (!owned_) return;
      if (row.IsEmpty()) return captureInto(out, "", true);
      bool isArray = row.IsArray();
      if (!isArray && (!row.IsObject() || row.IsFunction())) {
        return refuseInto(out, "yielded " + describe(row) + "; rows must be arrays or objects of column values");
      }
      Napi::Object fields = row.As<Napi::Object>();
      if (isArray && fields.As<Napi::Array>().Length() != columns) {
        return refuseInto(out, "yielded an array of " + std::to_string(fields.As<Napi::Array>().Length()) +
                                   " values for " + std::to_string(columns) + " columns");
      }
      for (size_t c = 0; c < columns; c++) {
        Napi::Value key = isArray ? Napi::Value() : columnKey(c);
        if (!isArray && key.IsEmpty()) return captureInto(out, "", true);
        Napi::Value field = isArray ? fields.Get(static_cast<uint32_t>(c)) : fields.Get(key);
        if (!owned_) return;
        if (field.IsEmpty()) return captureInto(out, "", true);
        bool ok = convertBindValue(env_, field, subject(c), 0, noName, converted);
        if (!owned_) return;
        if (!ok) return captureInto(out, "", true);
        bytes += converted.value.bytes.size() + sizeof(SqlValue);
        out.values.push_back(std::move(converted.value));
        converted.value.bytes.clear();
      }
      out.rows++;
    }
  }

  // Property keys are internalized strings: reading them row after row does not
  // look each one up again. Empty with an exception pending when that failed.
  Napi::Value propertyKey(const std::string& name) {
    napi_value key = nullptr;
    if (node_api_create_property_key_utf8(env_, name.data(), name.size(), &key) != napi_ok) {
      napiCallFailed(env_);
      return Napi::Value();
    }
    return Napi::Value(env_, key);
  }

  Napi::Value columnKey(size_t c) {
    if (keys_.empty()) {
      for (const std::string& column : table_.definition.columns) keys_.push_back(propertyKey(column));
    }
    return keys_[c];
  }

  std::string subject(size_t c) const {
    return "column '" + table_.definition.columns[c] + "' of table '" + name_ + "'";
  }

  static std::string describe(Napi::Value value) {
    switch (value.Type()) {
      case napi_undefined: return "undefined";
      case napi_null: return "null";
      case napi_boolean: return "a boolean";
      case napi_number: return "a number";
      case napi_string: return "a string";
      case napi_symbol: return "a symbol";
      case napi_bigint: return "a bigint";
      case napi_function: return "a function";
      default: return "a value";
    }
  }

  // The generator misbehaved: the query fails with a TypeError (its cause).
  void refuse(const std::string& what) {
    Batch batch;
    refuseInto(batch, what);
    batch.closeAfter = false;
    deliver(batch);
  }

  void refuseInto(Batch& out, const std::string& what) {
    out.failed = true;
    out.closeAfter = true;
    out.failureMessage = "table '" + name_ + "': " + what;
    Napi::Error error = Napi::TypeError::New(env_, out.failureMessage);
    if (!error.IsEmpty()) out.cause = Napi::Reference<Napi::Value>::New(error.Value(), 1);
  }

  // Records a failure of the batch from the pending exception (the thrown value
  // becomes the cause).
  void captureInto(Batch& out, const std::string& prefix, bool closeAfter) {
    std::string text;
    Napi::Value thrown;
    Thrown taken = takeThrown(env_, prefix, owned_, text, thrown);
    if (taken == Thrown::NotOwned) return;
    out.failed = true;
    out.closeAfter = closeAfter;
    if (taken == Thrown::Gone) {
      alive_ = false;
      out.failureMessage = table_.shuttingDownText();
      return;
    }
    out.failureMessage = std::move(text);
    if (!thrown.IsEmpty()) out.cause = Napi::Reference<Napi::Value>::New(thrown, 1);
  }

  void capture(const std::string& prefix) {
    if (!captureThrown(env_, *call_, prefix, owned_)) alive_ = false;
  }

  // Closes iteration `id`: return() is called when the iterator has one. What it
  // throws is dropped: the scan has ended either way.
  void close(uint64_t id) {
    auto found = table_.iterations_.find(id);
    if (found == table_.iterations_.end()) return;
    Napi::Object iterator = found->second.iterator.Value();
    table_.eraseIteration(found);
    // Empty: the iterator was collected with its connection, whose destructor is
    // still to run (a statement finalized first posted this close).
    if (!alive_ || iterator.IsEmpty()) return;
    Napi::Value finish = iterator.Get("return");
    if (!finish.IsEmpty() && finish.IsFunction()) callJs(env_, finish, iterator, 0, nullptr);
    takePendingException(env_);
  }

  Napi::Env env_;
  JsTable& table_;
  TableCall* call_;  // null when making a batch ahead
  const bool& owned_;
  const std::string& name_;
  std::vector<Napi::Value> keys_;
  bool alive_ = true;
};

bool JsTable::answer(Napi::Env env, JsCallRequest& request, const bool& owned) {
  wantsAhead_ = 0;
  Call call(env, *this, &static_cast<TableCall&>(request), owned);
  call.run();
  return call.alive();
}

// Making rows ahead can only be stopped by the process ending; no request waits.
bool JsTable::afterAnswer(Napi::Env env) {
  uint64_t id = wantsAhead_;
  wantsAhead_ = 0;
  if (id == 0 || isReleased()) return true;
  static const bool kAlwaysOwned = true;
  Call call(env, *this, nullptr, kAlwaysOwned);
  call.makeAhead(id);
  takePendingException(env);
  return call.alive();
}

void releaseTables(Database& db) {
  for (JsTable* table : db.callbacks().tables) {
    if (db.handle() != nullptr) {
      sqlite3_create_module_v2(db.handle(), table->definition.name.c_str(), nullptr, nullptr, nullptr);
    }
    table->dropFromConnection();
  }
  db.callbacks().tables.clear();
}

// _registerTable(name, columns, types, parameters, rows, directOnly, integerMode)
Napi::Value registerTable(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  JsTable::Definition d;
  if (!info[0].IsString()) return throwArgumentNotString(env, 0);
  d.name = utf8UpToNul(info[0].As<Napi::String>());
  if (d.name.empty()) return throwInvalidValue(env, "table name must not be empty");
  if (!readStrings(env, info[1], 1, d.columns) || !readStrings(env, info[2], 2, d.types) ||
      !readStrings(env, info[3], 3, d.parameters)) {
    return env.Null();
  }
  if (d.columns.empty()) return throwInvalidValue(env, "a table needs at least one column");
  if (d.types.size() != d.columns.size()) {
    return throwInvalidValue(env, "Argument 2 must give one declared type per column");
  }
  if (d.parameters.size() > JsTable::kMaxParameters) {
    return throwRangeError(env, "a table takes at most " + std::to_string(JsTable::kMaxParameters) + " parameters");
  }
  for (const std::string& type : d.types) {
    if (!isDeclaredType(type)) return throwInvalidValue(env, "invalid declared type '" + type + "'");
  }
  if (!info[4].IsFunction()) return throwArgumentNotFunction(env, 4);
  if (!info[5].IsBoolean()) return throwTypeError(env, "Argument 5 must be a boolean");
  d.directOnly = info[5].As<Napi::Boolean>().Value();
  if (!info[6].IsNumber()) return throwArgumentNotInteger(env, 6);
  d.integerMode = info[6].As<Napi::Number>().Int32Value();
  if (d.integerMode < -1 || d.integerMode > 2) {
    return throwRangeError(env, "Argument 6 must be -1 (the connection's) or an integer mode from 0 to 2");
  }
  db.schedule(std::make_unique<RegisterTableOperation>(&db, std::move(d), info[4].As<Napi::Function>()));
  return info.This();
}

}  // namespace tarnwick
