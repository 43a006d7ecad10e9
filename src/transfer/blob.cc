// The Blob class: open through the connection's queue, read/write/reopen/close
// through the blob's own queue, the size guard, and closing with the connection.
#include "transfer/blob.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "core/uv_lock.h"
#include "core/wrapped_class.h"
#include "database/teardown.h"
#include "database/operations/work_request.h"
#include "database/operations/handle_release.h"

namespace tarnwick {
namespace {

// Shared by failQueue and GetSize, so a call failed in the queue and a size read on a closed blob
// report the same text.
constexpr const char* kClosedText = "Blob is already closed";
// Replaces SQLite's own text for SQLITE_ABORT in captureTransferError, because the caller has to
// be told that a reopen is the way on.
constexpr const char* kRowModifiedText =
    "the row this blob handle was opened on has been modified, so the handle is no longer "
    "valid; reopen it (openBlob/reopen) to continue";
// SQLite's blob offsets and lengths are 32-bit signed.
constexpr double kMaxBlobSpan = 2147483647.0;
// A read buffer up to this size is kept for the blob's next read.
constexpr size_t kKeptScratchBytes = 16 << 20;

// The one blob request that goes through the connection's queue, scheduled by the constructor. The
// worker step stores the handle in the blob, and settle then moves the blob's state on the
// JavaScript thread.
class BlobOpenRequest : public OpenRequest<Blob> {
 public:
  BlobOpenRequest(Blob* owner, Napi::Function callback, int64_t row)
      : OpenRequest<Blob>(owner, callback, "tarnwick.Blob.Open", false, QueueStep::BeforeDelivery),
        rowid(row) {}

 protected:
  void execute() override {
    // openHandle does not lock for itself. Holding the mutex across the open and the
    // sqlite3_errmsg call inside it keeps another thread's call from replacing the error text in
    // between.
    SqliteLock lock(db->handle());
    status = owner->openHandle(rowid, message);
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    OpenRequest<Blob>::settle(env, outcome);
    // The handle was stored by the worker, but the state changes only here, so JavaScript cannot
    // see an open blob before its completion. After a failed open there is no handle to release,
    // and marking the blob closed is enough.
    if (status != SQLITE_OK) {
      owner->markClosed();
    } else {
      owner->state = ChildState::Open;
    }
  }

 private:
  const int64_t rowid;
};

// Worker-side status and text of a read or write.
void captureTransferError(sqlite3* connection, int status, ErrorText& message) {
  // SQLite answers SQLITE_ABORT for a handle that expired because its row changed. On SQLITE_OK
  // the message is left untouched.
  if (status == SQLITE_ABORT) {
    message = kRowModifiedText;
  } else if (status != SQLITE_OK) {
    // The text belongs to the connection's latest call, so the caller must still hold the mutex it
    // held for the transfer, as readToScratch and writeAt do.
    message = sqlite3_errmsg(connection);
  }
}

// The current bytes of a read target (which JavaScript may have detached or resized
// since the call): false when its memory is gone.
bool currentTargetBytes(napi_env env, napi_value target, uint8_t*& data, size_t& length) {
  void* bytes = nullptr;
  napi_value arrayBuffer = nullptr;
  bool isDataView = false;
  napi_is_dataview(env, target, &isDataView);
  if (isDataView) {
    if (napi_get_dataview_info(env, target, &length, &bytes, &arrayBuffer, nullptr) != napi_ok) {
      return false;
    }
  } else {
    napi_typedarray_type type = napi_uint8_array;
    // For a typed array this length counts elements, which equals bytes only for one-byte types.
    if (napi_get_typedarray_info(env, target, &type, &length, &bytes, &arrayBuffer, nullptr) !=
        napi_ok) {
      return false;
    }
    // Taken as a Buffer at the call (any element size): its length in bytes, as then.
    bool isBuffer = false;
    // A Uint16Array of 4 elements that was accepted as a Buffer was recorded as 8 bytes. The typed
    // array query above reports 4, which would look like a shrunken target, so the buffer query
    // puts the length back to 8.
    if (napi_is_buffer(env, target, &isBuffer) == napi_ok && isBuffer) {
      napi_get_buffer_info(env, target, &bytes, &length);
    }
  }
  bool detached = false;
  if (arrayBuffer != nullptr) napi_is_detached_arraybuffer(env, arrayBuffer, &detached);
  data = static_cast<uint8_t*>(bytes);
  // The outputs are filled in even for a detached target, so the caller has to test the result
  // before using them.
  return !detached;
}

// The worker reads into the blob's private buffer and settle copies from there into the target.
// The persistent reference keeps the target object alive while the request waits, but does not pin
// its memory, which is why no pointer is stored and settle looks the bytes up again.
class BlobReadRequest : public Blob::Operation {
 public:
  BlobReadRequest(Blob* owner, Napi::Function callback, Napi::Value target, size_t byteLength,
                  int32_t at)
      : Blob::Operation(owner, callback, "tarnwick.Blob.Read"),
        targetRef(Napi::Persistent(target)),
        length(byteLength),
        offset(at) {}

 protected:
  void execute() override { status = owner->readToScratch(length, offset, message); }

  void settle(Napi::Env env, Outcome& outcome) override {
    Napi::Value error;
    // A failed read leaves the target untouched. A read of 0 bytes skips the target lookup, so an
    // empty target that was detached meanwhile is no error.
    if (status != SQLITE_OK) {
      error = buildError(env);
    } else if (length > 0) {
      uint8_t* data = nullptr;
      size_t available = 0;
      // The length was fixed at the call. A 16-byte target that now has 8 bytes is refused with
      // nothing copied, while one that grew to 32 gets its first 16 bytes filled.
      if (!currentTargetBytes(env, targetRef.Value(), data, available) || available < length) {
        error = Napi::Error::New(env,
                                 "Cannot read into a blob target: it was detached or shrank "
                                 "while the read was in flight")
                    .Value();
      } else {
        // A status of SQLITE_OK means readToScratch sized the buffer for at least this many bytes.
        // The copy has to come before trimReadBuffer, which may free them.
        std::memcpy(data, owner->readBytes(), length);
      }
    }
    // Runs after failed reads too, so an oversized buffer is not held because of an error.
    owner->trimReadBuffer();
    outcome.error = error;
    outcome.add(Napi::Number::New(env, static_cast<double>(length)));
  }

 private:
  Napi::Reference<Napi::Value> targetRef;  // JS thread: where the bytes go at completion
  const size_t length;
  const int32_t offset;
};

// The worker reads only the request's own constant vector, and settle takes the reported count
// from the same vector.
class BlobWriteRequest : public Blob::Operation {
 public:
  // The source is copied here, so later changes (or a detach) cannot reach the worker.
  BlobWriteRequest(Blob* owner, Napi::Function callback, const uint8_t* source, size_t byteLength,
                   int32_t at)
      : Blob::Operation(owner, callback, "tarnwick.Blob.Write"),
        bytes(source, source + byteLength),
        offset(at) {}

 protected:
  void execute() override { status = owner->writeAt(bytes, offset, message); }

  void settle(Napi::Env env, Outcome& outcome) override {
    ChildOperation<Blob>::settle(env, outcome);
    // sqlite3_blob_write has no partial success, so the full size is the number of bytes written.
    outcome.add(Napi::Number::New(env, static_cast<double>(bytes.size())));
  }

 private:
  const std::vector<uint8_t> bytes;
  const int32_t offset;
};

// Unlike the open, this request keeps the inherited settle and does not mark the blob closed on
// failure, so a later reopen to another row can still be tried.
class BlobReopenRequest : public Blob::Operation {
 public:
  BlobReopenRequest(Blob* owner, Napi::Function callback, int64_t row)
      : Blob::Operation(owner, callback, "tarnwick.Blob.Reopen"), rowid(row) {}

 protected:
  void execute() override { status = owner->reopenAt(rowid, message); }

 private:
  const int64_t rowid;
};

class BlobCloseRequest : public Blob::Operation {
 public:
  BlobCloseRequest(Blob* owner, Napi::Function callback)
      : Blob::Operation(owner, callback, "tarnwick.Blob.Close") {}

  bool usesConnection() const override { return false; }

 protected:
  // The worker releases the handle and clears the pointer. The visible state changes afterwards in
  // settle, on the JavaScript thread.
  void execute() override { owner->closeHandle(); }

  // A close never fails.
  void settle(Napi::Env, Outcome&) override { owner->markClosed(); }
};

// A borrowed view of the caller's memory, good only during the current call. A write copies the
// bytes while its request is built, and a read keeps just the length.
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// A DataView, anything the host takes for a Buffer, or a byte-sized typed array.
bool readByteView(Napi::Env env, Napi::Value value, const char* what, ByteView& out) {
  void* data = nullptr;
  bool is = false;
  if (napi_is_dataview(env, value, &is) == napi_ok && is) {
    napi_get_dataview_info(env, value, &out.length, &data, nullptr, nullptr);
  } else if (napi_is_buffer(env, value, &is) == napi_ok && is) {
    napi_get_buffer_info(env, value, &data, &out.length);
  } else if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
    napi_typedarray_type type = napi_uint8_array;
    napi_get_typedarray_info(env, value, &type, &out.length, &data, nullptr, nullptr);
    // The length from the typed array query counts elements, so it can stand for a byte count only
    // when each element is one byte.
    if (type != napi_int8_array && type != napi_uint8_array && type != napi_uint8_clamped_array) {
      throwTypeError(env, std::string("Cannot ") + what + ": only byte-sized typed arrays are accepted");
      return false;
    }
  } else {
    throwTypeError(env, std::string("Cannot ") + what + ": a Buffer or Uint8Array is required");
    return false;
  }
  out.data = static_cast<uint8_t*>(data);
  return true;
}

}  // namespace

// On failure `out` is set to null. openHandle passes the blobHandle field itself, while reopenAt
// passes a local so that its old handle survives a failure.
int32_t Blob::openCell(int64_t rowid, sqlite3_blob*& out, ErrorText& message) {
  sqlite3* connection = db->handle();
  sqlite3_blob* handle = nullptr;
  int status = sqlite3_blob_open(connection, dbName.c_str(), table.c_str(), column.c_str(), rowid,
                                 readOnly ? 0 : 1, &handle);
  if (status != SQLITE_OK) {
    // Taken before the close below, which could replace the connection's error text.
    message = sqlite3_errmsg(connection);
    if (handle != nullptr) sqlite3_blob_close(handle);
    handle = nullptr;
  }
  out = handle;
  return status;
}

// Run only by the request the constructor schedules, so there is no earlier handle in the field
// that would have to be closed first.
int32_t Blob::openHandle(int64_t rowid, ErrorText& message) {
  return openCell(rowid, blobHandle, message);
}

int32_t Blob::readToScratch(size_t length, int32_t offset, ErrorText& message) {
  // The buffer only grows here: with 4096 bytes held, a read of 100 reuses it and a read of 10000
  // replaces it. The old contents are not carried over, since the completed read has already
  // copied them out.
  if (readScratchSize < length || !readScratch) {
    // A read of 0 bytes still allocates one, so SQLite is handed a real pointer.
    size_t size = length > 0 ? length : 1;
    // The nothrow form turns a failed allocation into SQLITE_NOMEM, which travels back like any
    // other status instead of as an exception on the worker.
    readScratch.reset(new (std::nothrow) uint8_t[size]);
    // Size and pointer change together. After a failed allocation the size is 0, so the next read
    // tries again.
    readScratchSize = readScratch ? size : 0;
    if (!readScratch) {
      message = "out of memory";
      return SQLITE_NOMEM;
    }
  }
  // Taken after the allocation, so the connection is held just for the read and for fetching its
  // error text.
  SqliteLock lock(db->handle());
  // The narrowing cast cannot overflow because transfer refuses lengths above 2147483647. A range
  // that runs past the end of the cell is not checked here; SQLite refuses it with an error.
  int32_t status = sqlite3_blob_read(blobHandle, readScratch.get(), static_cast<int>(length), offset);
  captureTransferError(db->handle(), status, message);
  return status;
}

void Blob::trimReadBuffer() {
  // The bound is 16777216 bytes and inclusive: a buffer of exactly that size stays, one byte more
  // is freed. Called from a read's completion, when no worker is using the buffer.
  if (readScratchSize > kKeptScratchBytes) {
    readScratch.reset();
    readScratchSize = 0;
  }
}

int32_t Blob::writeAt(const std::vector<uint8_t>& bytes, int32_t offset, ErrorText& message) {
  static const uint8_t kNothing = 0;  // SQLite gets a valid pointer even for 0 bytes
  SqliteLock lock(db->handle());
  // An incremental write cannot change the size of the cell, so one that reaches past its end
  // fails in SQLite and does not extend it.
  int32_t status = sqlite3_blob_write(blobHandle, bytes.empty() ? &kNothing : bytes.data(),
                                      static_cast<int>(bytes.size()), offset);
  captureTransferError(db->handle(), status, message);
  return status;
}

// Tries the cheap move of the existing handle first and opens a new one only if SQLite reports the
// old one as aborted. One lock covers both attempts and the error text.
int32_t Blob::reopenAt(int64_t rowid, ErrorText& message) {
  SqliteLock lock(db->handle());
  int32_t status = sqlite3_blob_reopen(blobHandle, rowid);
  if (status == SQLITE_ABORT) {
    // SQLite gives up a handle for good once its row changed (or a reopen failed);
    // a fresh handle on the same cell reaches the row, as the row-modified error
    // tells the caller to do. On failure the old, aborted handle stays.
    sqlite3_blob* fresh = nullptr;
    status = openCell(rowid, fresh, message);
    if (status == SQLITE_OK) {
      // The old handle is closed only once its replacement exists, so blobHandle never points at a
      // closed handle.
      sqlite3_blob_close(blobHandle);
      blobHandle = fresh;
    }
  } else if (status != SQLITE_OK) {
    // A failed move also leaves the handle aborted. Reopening at a missing row ends here with an
    // error, and the next reopen gets SQLITE_ABORT and takes the fresh-handle path above.
    message = sqlite3_errmsg(db->handle());
  }
  return status;
}

// SQLite ignores a null handle. Clearing the pointer keeps the destructor and connectionGoing from
// closing the same handle twice.
void Blob::closeHandle() {
  sqlite3_blob_close(blobHandle);
  blobHandle = nullptr;
}

Napi::Function Blob::defineClass(Napi::Env env) {
  using B = Blob;
  return DefineClass(env, "Blob",
                     {
                         method<B, &B::Read>("read"),
                         method<B, &B::Write>("write"),
                         method<B, &B::Reopen>("reopen"),
                         method<B, &B::Close>("close"),
                         getter<B, &B::GetSize>("size"),
                         getter<B, &B::GetClosed>("closed"),
                     });
}

Napi::Value Blob::OnCalledAsFunction(const Napi::CallbackInfo& info) {
  return throwWithCode(info.Env(), ErrorClass::TypeError, kConstructCallRequired,
                       "Use the new operator to create new Blob objects");
}

// The arguments are checked before anything is set up, and each early return leaves the blob
// without a scheduled open.
Blob::Blob(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Blob>(info), ChildObject(info.Env(), ChildKind::Blob, false) {
  if (refuseCallWithoutNew<Blob>(info)) return;
  // The wrap fails only while the environment is stopping (a Worker terminated
  // mid-construction); the object is then unusable, so nothing is set up.
  if (Napi::ObjectWrap<Blob>::IsEmpty()) return;
  Database* database = unwrapArgument<Database>(info, 0, "Database object expected");
  if (database == nullptr) return;
  constexpr const char* kNames = "Database, table and column names expected";
  if (!checkArguments(info, {{1, ArgumentType::String, kNames},
                             {2, ArgumentType::String, kNames},
                             {3, ArgumentType::String, kNames},
                             {4, ArgumentType::Number, "Rowid expected"},
                             {5, ArgumentType::Boolean, "Read-only flag expected"}})) {
    return;
  }
  Napi::Function callback;
  if (!readConstructorCallback(info, 6, callback)) return;

  if (!setUp(info, kClassId, database, {"db", "table", "column", "rowid", "readOnly"})) return;
  // The names and the flag must be in place before the open is scheduled, because its worker reads
  // them from the blob. Later reopens that need a fresh handle read them again.
  dbName = utf8UpToNul(info[1].As<Napi::String>());
  table = utf8UpToNul(info[2].As<Napi::String>());
  column = utf8UpToNul(info[3].As<Napi::String>());
  readOnly = info[5].As<Napi::Boolean>().Value();
  db->schedule(
      std::make_unique<BlobOpenRequest>(this, callback, info[4].As<Napi::Number>().Int64Value()));
}

Blob::~Blob() {
  destroying = true;
  // Only an environment going away collects a blob with queued calls (also in the
  // connection's queues, whose connection may be destroyed after it).
  queue.drop();
  // db is null if the connection was destroyed first, since connectionGoing then made this blob
  // forget it.
  if (db != nullptr) db->takeQueuedOf(ownerKey(this), nullptr);
  if (blobHandle != nullptr) {
    sqlite3_blob* handle = blobHandle;
    blobHandle = nullptr;
    // The callback captures the raw handle and not the blob, so it may run after this object is
    // gone.
    releaseWhenSafe(db, [handle] { sqlite3_blob_close(handle); });
  }
  leaveChildList();
}

void Blob::failQueue() { queue.failWithMisuse(Env(), Value(), kClosedText, true); }

// The state changes before the queued calls are failed, so whatever they run finds the blob
// already closed.
void Blob::openNeverRan() {
  markClosed();
  failQueue();
}

// Does not close the SQLite handle; that is up to the caller. It frees the read buffer, so it must
// not run while a worker is reading into it.
void Blob::markClosed() {
  markStateClosed();
  readScratch.reset();
  readScratchSize = 0;
}

void Blob::connectionGoing(Teardown mode) {
  if (mode == Teardown::Close && !wasOpened()) return;
  if (blobHandle != nullptr) sqlite3_blob_close(blobHandle);
  // Cleared so that the destructor, which may run much later, does not close the handle again.
  blobHandle = nullptr;
  markClosed();
  // Only a destroyed connection is forgotten. After an ordinary close the pointer stays, and the
  // destructor still uses it to take back queued requests.
  if (mode == Teardown::Destructor) db = nullptr;
}

// The common body of Read and Write. Bad arguments throw at once and schedule nothing; failures
// found later reach the request's outcome.
Napi::Value Blob::transfer(const Napi::CallbackInfo& info, bool reading) {
  Napi::Env env = info.Env();
  const char* what = reading ? "read into a blob target" : "write from a blob source";
  if (info.Length() == 0) return throwTypeError(env, "Expected at least 1 argument");
  ByteView view;
  if (!readByteView(env, info[0], what, view)) return env.Null();
  // Exactly 2147483647 bytes pass. The int casts in readToScratch and writeAt rely on this check.
  if (static_cast<double>(view.length) > kMaxBlobSpan) {
    return throwRangeError(env, std::string("Cannot ") + what +
                                    ": at most 2147483647 bytes can be transferred at once");
  }

  int32_t offset = 0;
  Napi::Function callback;
  if (info.Length() >= 2 && info[1].IsNumber()) {
    // Refused here rather than truncated: negative, fractional, NaN, or past 32 bits.
    double value = info[1].As<Napi::Number>().DoubleValue();
    // The negated comparison also catches NaN, for which every comparison is false. The floor test
    // refuses values such as 1.5.
    if (!(value >= 0) || std::floor(value) != value) {
      return throwRangeError(env, "blob offset must be a non-negative integer");
    }
    // Infinity passes the floor test above and is stopped here, before the cast to 32 bits.
    if (value > kMaxBlobSpan) return throwRangeError(env, "blob offset must be at most 2147483647");
    offset = static_cast<int32_t>(value);
    if (!readOptionalCallback(info, 2, callback)) return env.Null();
  } else if (info.Length() >= 2 && info[1].IsFunction()) {
    callback = info[1].As<Napi::Function>();
  } else if (info.Length() >= 2 && !info[1].IsUndefined()) {
    // An explicit null ends here as a wrong type; only undefined or a missing argument stands for
    // offset 0.
    return throwTypeError(env, "blob offset must be a non-negative integer");
  } else if (!readOptionalCallback(info, 2, callback)) {
    // An undefined offset is offset 0; a callback may still follow it.
    return env.Null();
  }

  if (reading) {
    scheduleSerial(std::make_unique<BlobReadRequest>(this, callback, info[0], view.length, offset));
  } else {
    // view.data is valid only until this call returns, which is enough because the request copies
    // the bytes in its constructor.
    scheduleSerial(
        std::make_unique<BlobWriteRequest>(this, callback, view.data, view.length, offset));
  }
  return info.This();
}

Napi::Value Blob::Read(const Napi::CallbackInfo& info) { return transfer(info, true); }

Napi::Value Blob::Write(const Napi::CallbackInfo& info) { return transfer(info, false); }

Napi::Value Blob::Reopen(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) return throwArgumentNotInteger(env, 0);
  // Whether the row exists is not known yet. A missing row is reported by the worker step through
  // the request's outcome.
  int64_t rowid = info[0].As<Napi::Number>().Int64Value();
  Napi::Function callback;
  if (!readOptionalCallback(info, 1, callback)) return env.Null();
  scheduleSerial(std::make_unique<BlobReopenRequest>(this, callback, rowid));
  return info.This();
}

Napi::Value Blob::Close(const Napi::CallbackInfo& info) {
  return closeChild<Blob, BlobCloseRequest>(info, this);
}

// Reads the handle directly on the JavaScript thread without queueing, so the checks before the
// read rule out each state in which the handle is absent or may be in use by a worker.
Napi::Value Blob::GetSize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (state == ChildState::Opening) {
    return throwError(env,
                      "blob.size is not available until the handle has finished opening; read it "
                      "from the openBlob() callback, or after an awaited read/write (those queue "
                      "behind the open)");
  }
  if (terminal() || blobHandle == nullptr) return throwError(env, kClosedText);
  // A running reopen may replace the handle and a running close may free it, so the pointer must
  // not be used while an operation is in flight.
  if (locked) {
    return throwError(env,
                      "cannot read blob.size while an operation on this blob is in flight; read "
                      "it from a callback or after the operation");
  }
  // A worker waiting for this thread inside a JavaScript callback holds the
  // connection's mutex.
  if (db != nullptr && db->midCallPossible()) {
    return throwError(env,
                      "cannot read blob.size while a JavaScript function, collation or progress "
                      "callback is mid-call on this connection; read it from a callback or after "
                      "the query");
  }
  // This is the size of the cell the handle is on now, so it can differ after a reopen to another
  // row.
  return Napi::Number::New(env, sqlite3_blob_bytes(blobHandle));
}

Napi::Value Blob::GetClosed(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), terminal());
}

Napi::Function defineBlobClass(Napi::Env env) { return Blob::defineClass(env); }

}  // namespace tarnwick
