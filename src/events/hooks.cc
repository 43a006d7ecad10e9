// Producers (SQLite's hook callbacks, any thread, connection mutex held), the items
// they post, the deliver functions that emit them (JavaScript thread) and turning
// the hooks on and off.
//
// Producers read the channel slot and nothing else of the Database; they never call
// JavaScript and allocate only the item (the expanded SQL of trace/profile is handed
// over as SQLite allocated it).
#include "events/hooks.h"

#include <string>
#include <utility>

#include "database/teardown.h"
#include "events/event_channel.h"
#include "values/js_integer.h"
#include "values/sql_value.h"

namespace tarnwick {
namespace {

// ---- Items ----

// Text allocated by SQLite (sqlite3_expanded_sql), freed with the item.
class SqliteText {
 public:
  explicit SqliteText(char* text) : text_(text) {}
  ~SqliteText() { sqlite3_free(text_); }
  SqliteText(const SqliteText&) = delete;
  SqliteText& operator=(const SqliteText&) = delete;
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }

 private:
  char* text_;
};

struct TraceItem : EventItem {
  explicit TraceItem(char* text) : sql(text) {}
  SqliteText sql;
};

struct ProfileItem : EventItem {
  ProfileItem(char* text, int64_t ns) : sql(text), nanoseconds(ns) {}
  SqliteText sql;
  int64_t nanoseconds;
};

enum class ChangeKind : int32_t { Change = 0, Commit = 1, Rollback = 2 };

struct ChangeItem : EventItem {
  explicit ChangeItem(ChangeKind k) : kind(k) {}
  ChangeKind kind;
  int32_t op = 0;
  std::string database;
  std::string table;
  int64_t rowid = 0;
};

struct WalItem : EventItem {
  std::string database;
  int32_t frames = 0;
};

struct PreupdateItem : EventItem {
  int32_t op = 0;
  std::string database;
  std::string table;
  int64_t initialRowid = 0;  // SQLite's sixth hook argument
  int64_t finalRowid = 0;    // SQLite's seventh hook argument
  Row oldValues;
  Row newValues;
};

inline std::string textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

inline EventChannel* channelIn(const std::atomic<EventChannel*>& slot) {
  return slot.load(std::memory_order_acquire);
}

// ---- Producers ----

int onTrace(unsigned type, void* context, void* statement, void* detail) {
  auto* db = static_cast<Database*>(context);
  if (type == SQLITE_TRACE_STMT) {
    EventChannel* channel = channelIn(db->hooks().traceChannel);
    if (channel == nullptr || statement == nullptr) return 0;
    // Null when out of memory or without SQL text: that one event is dropped.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (text != nullptr) channel->post(new TraceItem(text));
  } else if (type == SQLITE_TRACE_PROFILE) {
    EventChannel* channel = channelIn(db->hooks().profileChannel);
    if (channel == nullptr) return 0;
    char* text = statement != nullptr
                     ? sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))
                     : nullptr;
    channel->post(new ProfileItem(text, *static_cast<sqlite3_int64*>(detail)));
  }
  return 0;
}

void onUpdate(void* context, int op, const char* database, const char* table,
              sqlite3_int64 rowid) {
  EventChannel* channel = channelIn(static_cast<Database*>(context)->hooks().changeChannel);
  if (channel == nullptr) return;
  auto* item = new ChangeItem(ChangeKind::Change);
  item->op = op;
  item->database = textOrEmpty(database);
  item->table = textOrEmpty(table);
  item->rowid = rowid;
  channel->post(item);
}

// Always 0: the commit goes ahead.
int onCommit(void* context) {
  EventChannel* channel = channelIn(static_cast<Database*>(context)->hooks().changeChannel);
  if (channel != nullptr) channel->post(new ChangeItem(ChangeKind::Commit));
  return 0;
}

void onRollback(void* context) {
  EventChannel* channel = channelIn(static_cast<Database*>(context)->hooks().changeChannel);
  if (channel != nullptr) channel->post(new ChangeItem(ChangeKind::Rollback));
}

int onWal(void* context, sqlite3*, const char* database, int frames) {
  EventChannel* channel = channelIn(static_cast<Database*>(context)->hooks().walChannel);
  if (channel == nullptr) return SQLITE_OK;
  auto* item = new WalItem();
  item->database = textOrEmpty(database);
  item->frames = frames;
  channel->post(item);
  return SQLITE_OK;
}

// Copies one side of the row; SQLite's value objects live only during the hook.
// Values SQLite does not return stay NULL.
Row capturePreupdateRow(sqlite3* connection, int (*read)(sqlite3*, int, sqlite3_value**)) {
  int count = sqlite3_preupdate_count(connection);
  Row row(count > 0 ? static_cast<size_t>(count) : 0);
  for (int i = 0; i < count; i++) {
    sqlite3_value* value = nullptr;
    if (read(connection, i, &value) == SQLITE_OK && value != nullptr) {
      row[static_cast<size_t>(i)] = captureValue(value);
    }
  }
  return row;
}

void onPreupdate(void* context, sqlite3* connection, int op, const char* database,
                 const char* table, sqlite3_int64 key1, sqlite3_int64 key2) {
  EventChannel* channel = channelIn(static_cast<Database*>(context)->hooks().preupdateChannel);
  if (channel == nullptr) return;
  auto* item = new PreupdateItem();
  item->op = op;
  item->database = textOrEmpty(database);
  item->table = textOrEmpty(table);
  item->initialRowid = key1;
  item->finalRowid = key2;
  if (op != SQLITE_INSERT) item->oldValues = capturePreupdateRow(connection, sqlite3_preupdate_old);
  if (op != SQLITE_DELETE) item->newValues = capturePreupdateRow(connection, sqlite3_preupdate_new);
  channel->post(item);
}

// ---- Deliver functions (JavaScript thread, handle scope open) ----

const char* operationName(int32_t op) {
  switch (op) {
    case SQLITE_DELETE: return "delete";
    case SQLITE_INSERT: return "insert";
    case SQLITE_UPDATE: return "update";
    default: return "";
  }
}

void deliverTrace(Napi::Env env, EventChannel& channel, EventItem& base) {
  auto& item = static_cast<TraceItem&>(base);
  channel.emitOnDatabase(env, "trace", {Napi::String::New(env, item.sql.c_str())});
}

void deliverProfile(Napi::Env env, EventChannel& channel, EventItem& base) {
  auto& item = static_cast<ProfileItem&>(base);
  double milliseconds = static_cast<double>(item.nanoseconds) / 1000000.0;
  channel.emitOnDatabase(env, "profile", {Napi::String::New(env, item.sql.c_str()),
                                          Napi::Number::New(env, milliseconds)});
}

void deliverChange(Napi::Env env, EventChannel& channel, EventItem& base) {
  auto& item = static_cast<ChangeItem&>(base);
  switch (item.kind) {
    case ChangeKind::Commit:
      channel.emitOnDatabase(env, "commit", {});
      return;
    case ChangeKind::Rollback:
      channel.emitOnDatabase(env, "rollback", {});
      return;
    case ChangeKind::Change:
      // The rowid is a plain number whatever the integer mode.
      channel.emitOnDatabase(env, "change",
                             {Napi::String::New(env, operationName(item.op)),
                              Napi::String::New(env, item.database),
                              Napi::String::New(env, item.table),
                              Napi::Number::New(env, static_cast<double>(item.rowid))});
      return;
  }
}

void deliverWal(Napi::Env env, EventChannel& channel, EventItem& base) {
  auto& item = static_cast<WalItem&>(base);
  channel.emitOnDatabase(env, "wal", {Napi::String::New(env, item.database),
                                      Napi::Number::New(env, item.frames)});
}

// Array of the converted values, or empty with the conversion's exception pending.
Napi::Value preupdateRowToJs(Napi::Env env, Row& row, IntegerMode mode, const std::string& subject) {
  Napi::Array array = Napi::Array::New(env, row.size());
  for (size_t i = 0; i < row.size(); i++) {
    Napi::Value value = valueToJs(env, row[i], mode, subject, false);
    if (value.IsEmpty()) return Napi::Value();
    array.Set(static_cast<uint32_t>(i), value);
  }
  return array;
}

// Conversions use the integer mode in force now. One that fails (an unsafe integer
// in mode "number") drops the event and leaves its RangeError pending.
void deliverPreupdate(Napi::Env env, EventChannel& channel, EventItem& base) {
  auto& item = static_cast<PreupdateItem&>(base);
  IntegerMode mode = channel.database().integerMode();
  bool isInsert = item.op == SQLITE_INSERT;
  bool isDelete = item.op == SQLITE_DELETE;

  Napi::Value oldRowid = env.Null();
  if (!isInsert) {
    oldRowid = integerToJs(env, item.initialRowid, mode, "the preupdate oldRowid");
    if (oldRowid.IsEmpty()) return;
  }
  // SQLite gives the final rowid as the seventh argument for inserts and updates;
  // for deletes the sixth is the row's rowid.
  Napi::Value rowid =
      integerToJs(env, isDelete ? item.initialRowid : item.finalRowid, mode, "the preupdate rowid");
  if (rowid.IsEmpty()) return;
  Napi::Value oldRow = env.Null();
  if (!isInsert) {
    oldRow = preupdateRowToJs(env, item.oldValues, mode, "a preupdate old row value");
    if (oldRow.IsEmpty()) return;
  }
  Napi::Value newRow = env.Null();
  if (!isDelete) {
    newRow = preupdateRowToJs(env, item.newValues, mode, "a preupdate new row value");
    if (newRow.IsEmpty()) return;
  }

  Napi::Object event = Napi::Object::New(env);
  event.Set("op", Napi::String::New(env, operationName(item.op)));
  event.Set("database", Napi::String::New(env, item.database));
  event.Set("table", Napi::String::New(env, item.table));
  event.Set("oldRowid", oldRowid);
  event.Set("rowid", rowid);
  event.Set("oldRow", oldRow);
  event.Set("newRow", newRow);
  channel.emitOnDatabase(env, "preupdate", {event});
}

// ---- Turning hooks on and off ----

// One trace registration serves both "trace" and "profile".
void updateTraceHook(Database& db) {
  if (db.handle() == nullptr) return;
  unsigned mask = 0;
  if (channelIn(db.hooks().traceChannel) != nullptr) mask |= SQLITE_TRACE_STMT;
  if (channelIn(db.hooks().profileChannel) != nullptr) mask |= SQLITE_TRACE_PROFILE;
  if (mask != 0) {
    sqlite3_trace_v2(db.handle(), mask, onTrace, &db);
  } else {
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  }
}

// The slot is set before the hook is installed, so a producer never finds a hook
// without its channel.
void openInto(std::atomic<EventChannel*>& slot, Database& db, EventChannel::DeliverFn deliver) {
  slot.store(EventChannel::open(db, deliver), std::memory_order_release);
}

// The last step of turning a hook off, after its producer was detached.
void closeSlot(std::atomic<EventChannel*>& slot, Teardown mode) {
  EventChannel* channel = slot.exchange(nullptr, std::memory_order_acq_rel);
  if (channel != nullptr) channel->close(mode);
}

void setTraceFamily(Database& db, std::atomic<EventChannel*>& slot, EventChannel::DeliverFn deliver,
                    bool enable, Teardown mode) {
  if (enable) {
    if (channelIn(slot) == nullptr) openInto(slot, db, deliver);
  } else {
    EventChannel* channel = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (channel != nullptr) {
      updateTraceHook(db);
      channel->close(mode);
    }
  }
  // Also after the final drain, whose listeners may have changed the other family.
  updateTraceHook(db);
}

bool& sharedHookFlag(Database& db, Hook hook) {
  if (hook == Hook::Change) return db.hooks().changeEnabled;
  if (hook == Hook::Commit) return db.hooks().commitEnabled;
  return db.hooks().rollbackEnabled;
}

// Installs (db) or removes (null) one of the hooks that share changeChannel.
void registerSharedHook(Database& db, Hook hook, Database* context) {
  if (db.handle() == nullptr) return;
  switch (hook) {
    case Hook::Change:
      sqlite3_update_hook(db.handle(), context != nullptr ? onUpdate : nullptr, context);
      break;
    case Hook::Commit:
      sqlite3_commit_hook(db.handle(), context != nullptr ? onCommit : nullptr, context);
      break;
    default:
      sqlite3_rollback_hook(db.handle(), context != nullptr ? onRollback : nullptr, context);
      break;
  }
}

void setSharedHook(Database& db, Hook hook, bool enable, Teardown mode) {
  bool& flag = sharedHookFlag(db, hook);
  if (flag == enable) return;
  flag = enable;
  if (enable) {
    if (channelIn(db.hooks().changeChannel) == nullptr) openInto(db.hooks().changeChannel, db, deliverChange);
    registerSharedHook(db, hook, &db);
    return;
  }
  registerSharedHook(db, hook, nullptr);
  // While one of the three is still on, its channel stays and later drains deliver
  // what the hook just turned off left waiting.
  if (!db.hooks().changeEnabled && !db.hooks().commitEnabled && !db.hooks().rollbackEnabled) closeSlot(db.hooks().changeChannel, mode);
}

// SQLite's automatic checkpoints use the same single WAL hook: they stay off while a
// "wal" listener is on and after it is turned off.
void setWalHook(Database& db, bool enable, Teardown mode) {
  if (enable) {
    if (channelIn(db.hooks().walChannel) != nullptr) return;
    openInto(db.hooks().walChannel, db, deliverWal);
    if (db.handle() != nullptr) sqlite3_wal_hook(db.handle(), onWal, &db);
    return;
  }
  if (channelIn(db.hooks().walChannel) == nullptr) return;
  if (db.handle() != nullptr) sqlite3_wal_hook(db.handle(), nullptr, nullptr);
  closeSlot(db.hooks().walChannel, mode);
}

// Sessions use SQLite's single pre-update hook too, so the two exclude each other.
bool setPreupdateHook(Database& db, bool enable, Teardown mode) {
  if (enable == db.hooks().preupdateEnabled) return true;
  if (!enable) {
    if (db.handle() != nullptr) sqlite3_preupdate_hook(db.handle(), nullptr, nullptr);
    db.hooks().preupdateEnabled = false;
    closeSlot(db.hooks().preupdateChannel, mode);
    return true;
  }
  if (db.hasOpenChildren(ChildKind::Session)) return false;
  openInto(db.hooks().preupdateChannel, db, deliverPreupdate);
  if (db.handle() != nullptr) sqlite3_preupdate_hook(db.handle(), onPreupdate, &db);
  db.hooks().preupdateEnabled = true;
  return true;
}

bool applyHook(Database& db, Hook hook, bool enable, Teardown mode) {
  switch (hook) {
    case Hook::Trace:
      setTraceFamily(db, db.hooks().traceChannel, deliverTrace, enable, mode);
      return true;
    case Hook::Profile:
      setTraceFamily(db, db.hooks().profileChannel, deliverProfile, enable, mode);
      return true;
    case Hook::Change:
    case Hook::Commit:
    case Hook::Rollback:
      setSharedHook(db, hook, enable, mode);
      return true;
    case Hook::Wal:
      setWalHook(db, enable, mode);
      return true;
    case Hook::Preupdate:
      return setPreupdateHook(db, enable, mode);
  }
  return true;
}

}  // namespace

bool setHook(Database& db, Hook hook, bool enable) {
  return applyHook(db, hook, enable, Teardown::Close);
}

// Close: nothing of the connection is in flight. Destructor: the object is being
// collected; waiting events are dropped. In both cases the hooks are removed from
// SQLite too, so that a connection outliving this record (close_v2 at environment
// teardown) never calls back into it.
void takeDownHookChannels(Database& db, Teardown mode) {
  for (Hook hook : {Hook::Trace, Hook::Profile, Hook::Change, Hook::Commit, Hook::Rollback,
                    Hook::Wal}) {
    applyHook(db, hook, false, mode);
  }
}

void takeDownPreupdate(Database& db, Teardown mode) {
  applyHook(db, Hook::Preupdate, false, mode);
}

}  // namespace tarnwick
