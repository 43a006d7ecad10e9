// JsCallbackRegistration: one JavaScript function, aggregate, collation or progress
// callback attached to a connection; AggregateState: the accumulator of one
// aggregate group.
//
// Lifetime. A registration has up to two holders: the connection (its function or
// collation list, or its progress slot) and SQLite (from the moment it is handed to
// sqlite3_create_function_v2 / _window_function / _collation_v2 until SQLite calls
// the destructor it was given). The record is freed only when both have let go, so
// SQLite never calls into freed memory and a request already posted can still read
// the released flag. Giving up the JavaScript side (the function references and the
// entry that holds the functions on the connection's object) happens on the
// JavaScript thread only; SQLite's destructor, which may run on any thread, only
// marks the record released; the JavaScript thread finishes the release right after
// the SQLite call that dropped it (registering, removing; a connection closing later
// has let go already).
//
// The functions are held by the connection's JavaScript object (holdThroughOwner),
// the record's references to them are weak, and the record holds nothing on the
// connection: a dropped connection is collected together with its functions, even
// those that close over it, and its destructor takes the registrations down. While
// SQLite can call a function the connection is alive anyway: a statement steps only
// in an operation, which holds a count on the connection or on a statement that
// reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/napi_setup.h"

namespace tarnwick {

class Database;

class JsCallbackRegistration {
 public:
  // JS thread.
  JsCallbackRegistration(Database* connection, std::string name, int32_t argumentCount,
                         bool isCollation);
  JsCallbackRegistration(const JsCallbackRegistration&) = delete;
  JsCallbackRegistration& operator=(const JsCallbackRegistration&) = delete;

  // The owner; cleared (JS thread) when the connection is destroyed while SQLite
  // still holds the record. SQLite callbacks that find it null refuse at once.
  std::atomic<Database*> connection;
  const std::string name;          // SQL name; "progress" for the progress callback
  const int32_t argumentCount;     // as registered (-1 any); 0 for collations
  const bool isCollation;
  const std::thread::id jsThread;  // the owning environment's JavaScript thread
  const std::string returnSubject;  // "the return value of function '<name>'"
  // JS thread only. Empty references give empty values. Strong until
  // holdThroughConnection, weak afterwards.
  Napi::FunctionReference main;  // scalar function, comparator or progress callback
  Napi::FunctionReference start, step, result, inverse;  // aggregate parts

  // JS thread, once the functions are set and before SQLite is given the record: the
  // connection's object holds them from now on and the references turn weak. When
  // that fails the references stay strong (the connection then stays alive as long
  // as the registration does).
  void holdThroughConnection();

  // Any thread.
  bool isReleased() const { return released_.load(std::memory_order_acquire); }
  // True on the JavaScript thread of the owning environment, where posting a request
  // and waiting for the answer could never finish.
  bool onJsThread() const { return std::this_thread::get_id() == jsThread; }

  // JS thread: marks the record released, deletes its function references and
  // removes the functions from the connection's object (unless the connection is
  // being destroyed with it). A second call does nothing.
  void release();
  // JS thread, before handing the record to SQLite: SQLite becomes a holder.
  void holdForSqlite() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // JS thread: SQLite refused the record without calling its destructor
  // (sqlite3_create_collation_v2 does that on failure).
  void sqliteRefused() { dropHolder(); }
  // The destructor handed to SQLite (any thread): SQLite lets go.
  static void sqliteDestructor(void* registration);
  // JS thread: the connection lets go. Releases first; may free the record.
  void dropFromConnection();

 private:
  ~JsCallbackRegistration() = default;
  void dropHolder();

  std::atomic<bool> released_{false};
  bool jsReleased_ = false;        // JS thread: references deleted, entry removed
  uint32_t heldEntry_ = 0;         // JS thread: the entry on the connection's object; 0 none
  std::atomic<int> holders_{1};    // the connection, plus SQLite while it holds the record
};

// One aggregate group's state, pointed to from SQLite's aggregate context. Created,
// read and freed on the JavaScript thread; the worker only reads `failed` after the
// answer of a step it waited for.
struct AggregateState {
  Napi::Reference<Napi::Value> accumulator;  // empty until the start function ran
  bool started = false;
  bool failed = false;
};

}  // namespace tarnwick
