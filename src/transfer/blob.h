// Blob: one SQLite incremental blob handle on a BLOB or TEXT cell. The handle is
// opened through the connection's queue; read, write, reopen and close then go
// through the blob's own queue (database/operations/child_operation.h), one at a time, each on a
// worker.
//
// Threads: every method, getter, start and completion step runs on the JavaScript
// thread. `blobHandle` is written by the open, reopen and close worker steps while
// no other operation of the blob can run, and used by the JavaScript thread only
// while none runs. Reads and writes never touch the caller's memory off the
// JavaScript thread: a write copies its source when called, a read fills a private
// buffer that is copied into the target at completion.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/addon_data.h"
#include "database/child_object.h"
#include "database/operations/child_operation.h"
#include "database/database.h"

namespace tarnwick {

class Blob : public Napi::ObjectWrap<Blob>, public ChildObject {
 public:
  static constexpr ClassId kClassId = ClassId::Blob;
  static constexpr const char* kClassName = "Blob";
  using Operation = ChildOperation<Blob>;

  static Napi::Function defineClass(Napi::Env env);
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);

  explicit Blob(const Napi::CallbackInfo& info);
  ~Blob() override;

  // ---- Queue (JavaScript thread) ----
  // Fails every queued call with "Blob is already closed" (freed silently while the
  // environment shuts down).
  void failQueue() override;
  // Its open was dropped undispatched: it will never open, and what was queued on it
  // gets its error now.
  void openNeverRan() override;
  // The connection closes its blob handles. It keeps in its list every blob made on
  // it, closed or not, so that its destructor (environment teardown,
  // in any order) can make each forget it. On close, a blob whose open still waits
  // behind the close in the connection's queue is left alone: its open fails or runs
  // with the close.
  void connectionGoing(Teardown mode) override;
  // Marks the blob closed. It stays in the connection's list until its destructor.
  void markClosed();

  // ---- Worker steps (one operation of the blob runs at a time) ----
  // Each returns the SQLite result code, with the connection's text (or the
  // row-modified text) in `message` on a failure.
  // The open: a handle on the cell in row `rowid`. The caller holds the connection's
  // mutex; the steps below take it themselves.
  int32_t openHandle(int64_t rowid, ErrorText& message);
  // Reads `length` bytes at `offset` into the private read buffer (grown as needed).
  int32_t readToScratch(size_t length, int32_t offset, ErrorText& message);
  int32_t writeAt(const std::vector<uint8_t>& bytes, int32_t offset, ErrorText& message);
  // Moves the handle to row `rowid`: after SQLite gave the handle up (its row
  // changed), through a fresh handle on the same cell.
  int32_t reopenAt(int64_t rowid, ErrorText& message);
  void closeHandle();

  // ---- Completions (JavaScript thread) ----
  // The bytes the last read put in the private buffer.
  const uint8_t* readBytes() const { return readScratch.get(); }
  // A read is over: a buffer past the bound is not kept for the next.
  void trimReadBuffer();

 private:
  // ---- Fields ----
  // The cell's database, table and column names and the read-only flag: set by the
  // constructor, read by the open and reopen workers.
  std::string dbName;
  std::string table;
  std::string column;
  bool readOnly = false;
  sqlite3_blob* blobHandle = nullptr;  // see the threads note above
  // Private buffer of reads, reused from read to read: filled by the running read's
  // worker, copied out by its completion. Kept between reads up to a bound.
  std::unique_ptr<uint8_t[]> readScratch;
  size_t readScratchSize = 0;

  Napi::Value Read(const Napi::CallbackInfo& info);
  Napi::Value Write(const Napi::CallbackInfo& info);
  Napi::Value Reopen(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetSize(const Napi::CallbackInfo& info);
  Napi::Value GetClosed(const Napi::CallbackInfo& info);

  // Worker, connection mutex held: a handle on the cell in row `rowid` into `out`.
  int32_t openCell(int64_t rowid, sqlite3_blob*& out, ErrorText& message);
  Napi::Value transfer(const Napi::CallbackInfo& info, bool reading);
};

}  // namespace tarnwick
