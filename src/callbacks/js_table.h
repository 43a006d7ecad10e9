// JsTable: a table whose rows a JavaScript generator yields, registered on one
// connection as an eponymous virtual-table module (a table-valued function when it
// has parameters).
//
// SQLite runs the virtual table on whatever thread steps the statement. Opening a
// scan (xFilter) and running out of rows (xNext) post one request each through the
// connection's JsCallChannel; the JavaScript thread calls the generator and answers
// with a batch of converted rows, so a scan costs one round trip per batch, not per
// row. Right after handing a batch over, the JavaScript thread makes the scan's next
// batch while the worker consumes this one, so the two threads overlap; the next
// request then finds its rows ready. The generator's iterator lives on the
// JavaScript thread, in this record's table of iterations; the cursor only knows its
// number.
//
// Lifetime. The record has several holders: the connection (its table list),
// SQLite (the module's client data, until it calls the destructor), and each
// detached close request still on its way. It is freed when the last lets go. The
// JavaScript parts (the generator function and the iterators) are given up on the
// JavaScript thread only, when the connection lets go; whatever drops the last
// hold afterwards touches no JavaScript. The generator function is held by the
// connection's JavaScript object (holdThroughOwner) and weakly here, and the
// record holds nothing on the connection, so a generator that closes over its
// connection does not keep it from being collected (as for JsCallbackRegistration).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "callbacks/js_call_channel.h"
#include "core/napi_setup.h"
#include "values/js_integer.h"
#include "values/sql_value.h"

namespace tarnwick {

class Database;

class JsTable : public JsCallAnswerer {
 public:
  struct Definition {
    std::string name;
    std::vector<std::string> columns;     // names
    std::vector<std::string> types;       // declared types, "" for none (by column)
    std::vector<std::string> parameters;  // hidden columns, after the columns
    bool directOnly = false;              // refused inside triggers and views
    int32_t integerMode = -1;             // for the generator's arguments; -1 the connection's
  };

  // At most this many parameters (the plan records the given ones as bits of an int).
  static constexpr size_t kMaxParameters = 32;

  // JS thread. The connection's object holds `rows` from now on.
  JsTable(Database* connection, Definition definition, Napi::Function rows);
  JsTable(const JsTable&) = delete;
  JsTable& operator=(const JsTable&) = delete;

  // Cleared (JS thread) when the connection lets go; SQLite callbacks that find it
  // null refuse.
  std::atomic<Database*> connection;
  const Definition definition;
  const std::string declaration;   // the CREATE TABLE statement handed to SQLite
  const std::thread::id jsThread;  // the owning environment's JavaScript thread

  bool isReleased() const { return released_.load(std::memory_order_acquire); }
  bool onJsThread() const { return std::this_thread::get_id() == jsThread; }
  size_t columnCount() const { return definition.columns.size(); }
  size_t parameterCount() const { return definition.parameters.size(); }

  // Any thread: one more holder (SQLite, a detached request).
  void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread: a holder other than the connection lets go; may free the record.
  void drop();
  // The destructor handed to SQLite with the module.
  static void sqliteDestructor(void* table);
  // JS thread: the connection lets go. Gives up the generator function (and its
  // entry on the connection's object) and every iterator still open; may free the record.
  void dropFromConnection();

  // The module SQLite is given for every JsTable.
  static const sqlite3_module kModule;

  // JsCallAnswerer (JS thread).
  bool answer(Napi::Env env, JsCallRequest& request, const bool& owned) override;
  std::string shuttingDownText() const override;
  bool afterAnswer(Napi::Env env) override;
  void retain() override { hold(); }
  void release() override { drop(); }

  // Rows made by the generator, row after row, or how it failed.
  struct Batch {
    std::vector<SqlValue> values;
    size_t rows = 0;
    bool finished = false;  // the generator is done (after these rows)
    bool failed = false;
    std::string failureMessage;
    Napi::Reference<Napi::Value> cause;  // JS thread: the thrown value, if any
    bool closeAfter = false;  // failed while the generator could still go on: return() it
  };

 private:
  ~JsTable() override = default;

  // The iterator and its `next` are held like the generator function: an open scan
  // of a statement the connection reaches must not keep the connection alive.
  struct Iteration {
    Napi::ObjectReference iterator;  // weak once heldEntry is set
    Napi::FunctionReference next;    // weak once heldEntry is set
    uint32_t heldEntry = 0;          // their entry on the connection's object; 0 none
    Batch ahead;             // the next batch, made while the worker consumes one
    bool aheadReady = false;
    size_t aheadRows = 0;    // the size of the batch to make ahead
  };
  class Call;
  using Iterations = std::unordered_map<uint64_t, Iteration>;

  // JS thread: a new iteration over `iterator`, numbered `id`; false when the
  // connection has let go of the table meanwhile.
  bool addIteration(uint64_t id, Napi::Object iterator, Napi::Function next);
  // JS thread: ends an iteration (its entry on the connection's object goes too).
  void eraseIteration(Iterations::iterator found);
  // JS thread: removes entry `entry` from the connection's object, unless the
  // connection is gone or being destroyed with it.
  void letGoOfEntry(uint32_t entry);

  std::atomic<bool> released_{false};
  std::atomic<int> holders_{1};
  // JS thread only.
  Napi::FunctionReference rows_;  // weak once the connection's object holds the function
  uint32_t heldEntry_ = 0;        // that entry; 0 none (rows_ then stays strong)
  Iterations iterations_;
  uint64_t lastIteration_ = 0;
  uint64_t wantsAhead_ = 0;  // the iteration whose next batch afterAnswer makes
  bool jsReleased_ = false;
};

}  // namespace tarnwick
