// Database images: _serializeToBytes copies one attached database of the connection
// into a new Uint8Array; _deserialize replaces "main" with an in-memory database
// built from a copy of the caller's bytes. Both are exclusive connection operations
// with the SQLite work on a worker.
#include <cstring>

#include "callbacks/authorizer_scope.h"
#include "changesets/image_bytes.h"
#include "core/errors.h"
#include "database/database.h"
#include "database/database_methods.h"
#include "database/operations/work_request.h"

namespace tarnwick {
namespace {

// Header offsets of the file format write and read versions: 2 means write-ahead
// log, which an in-memory image cannot use, 1 rollback journal.
constexpr int kWriteVersionOffset = 18;
constexpr int kReadVersionOffset = 19;
// SQLite is handed the image length as a 32-bit signed count.
constexpr size_t kMaxImageBytes = 2147483647;

class SerializeRequest : public WorkRequest {
 public:
  SerializeRequest(Database* db, Napi::Function callback, std::string name)
      : WorkRequest(db, callback, "tarnwick.Database.SerializeToBytes", true),
        schema(std::move(name)) {}
  ~SerializeRequest() override { sqlite3_free(image); }

 protected:
  void execute() override {
    // Flags 0: always a fresh copy in SQLite's allocator, never the connection's pages.
    image = sqlite3_serialize(db->handle(), schema.c_str(), &size, 0);
    if (image != nullptr) {
      if (size >= 20 && image[kWriteVersionOffset] == 2 && image[kReadVersionOffset] == 2) {
        image[kWriteVersionOffset] = 1;
        image[kReadVersionOffset] = 1;
      }
      return;
    }
    if (size > 0) {
      status = SQLITE_NOMEM;
      message = "out of memory serializing the database";
    } else if (size < 0) {
      status = SQLITE_ERROR;
      // An unknown name leaves the connection's error state untouched; say so rather
      // than repeat whatever the last call left there.
      message = sqlite3_db_filename(db->handle(), schema.c_str()) == nullptr
                    ? "unknown database " + schema
                    : sqlite3_errmsg(db->handle());
    }
    // size 0: a database without pages has the empty image.
  }

  void settle(Napi::Env env, Outcome& outcome) override {
    WorkRequest::settle(env, outcome);
    if (status != SQLITE_OK || callback.IsEmpty()) return;
    Napi::Value bytes = bytesToJs(env, image, static_cast<size_t>(size));
    image = nullptr;  // owned by bytesToJs in every case
    if (bytes.IsEmpty()) {
      outcome.error = takePendingException(env);
    } else {
      outcome.add(bytes);
    }
  }

 private:
  const std::string schema;
  sqlite3_int64 size = 0;           // worker output
  unsigned char* image = nullptr;   // SQLite's copy, owned until handed to JavaScript
};

class DeserializeRequest : public WorkRequest {
 public:
  DeserializeRequest(Database* db, Napi::Function callback, unsigned char* bytes, int32_t length,
                     uint32_t flagWord)
      : WorkRequest(db, callback, "tarnwick.Database.Deserialize", true),
        data(bytes),
        size(length),
        flags(flagWord) {}
  // Frees the copy when it never reached SQLite (the request was failed by the queue).
  ~DeserializeRequest() override { sqlite3_free(data); }

 protected:
  void execute() override {
    // SQLite owns the copy from this call on, whatever it returns.
    unsigned char* image = data;
    data = nullptr;
    status = sqlite3_deserialize(db->handle(), "main", image, size, size,
                                 flags | SQLITE_DESERIALIZE_FREEONCLOSE);
    if (status != SQLITE_OK) {
      message = sqlite3_errmsg(db->handle());
      return;
    }
    // Reading the schema makes SQLite look at the header and the schema page now, so
    // bytes that are not a database are reported here rather than by the next query.
    sqlite3_stmt* check = nullptr;
    status = prepareAuthorized(db->handle(), "SELECT count(*) FROM sqlite_schema", -1, &check, nullptr);
    if (status == SQLITE_OK) {
      int stepped = stepAuthorized(check);
      status = stepped == SQLITE_ROW ? SQLITE_OK : stepped;
      if (status != SQLITE_OK) message = sqlite3_errmsg(db->handle());
      sqlite3_finalize(check);
    } else {
      message = sqlite3_errmsg(db->handle());
    }
  }

 private:
  unsigned char* data;  // sqlite3_malloc64 copy of the caller's bytes, until SQLite takes it
  const int32_t size;
  const uint32_t flags;
};

}  // namespace

Napi::Value serializeToBytes(Database& db, const Napi::CallbackInfo& info) {
  return scheduleTextRequest<SerializeRequest>(&db, info);
}

Napi::Value deserializeImage(Database& db, const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return throwTypeError(env, "Expected at least 1 argument");
  ImageBytes bytes;
  if (!readImageBytes(env, info[0], "deserialize a database", bytes)) return env.Null();
  if (info.Length() < 2 || !info[1].IsNumber()) {
    return throwTypeError(env, "Argument 1 must be a deserialize flag word");
  }
  // Only resizable and read-only pass; the system always sets free-on-close itself.
  uint32_t flags = info[1].As<Napi::Number>().Uint32Value() &
                   (SQLITE_DESERIALIZE_RESIZEABLE | SQLITE_DESERIALIZE_READONLY);
  Napi::Function callback;
  if (!readOptionalCallback(info, 2, callback)) return env.Null();
  if (bytes.length > kMaxImageBytes) {
    return throwRangeError(env, "Cannot deserialize a database: the image is " +
                                    std::to_string(bytes.length) +
                                    " bytes; images of 2^31 bytes (2 GiB) or more are not supported");
  }
  // The caller may reuse its buffer as soon as this returns.
  unsigned char* copy = nullptr;
  if (bytes.length > 0) {
    copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.length));
    if (copy == nullptr) return throwFailure(env, "out of memory");
    std::memcpy(copy, bytes.data, bytes.length);
  }
  db.schedule(std::make_unique<DeserializeRequest>(&db, callback, copy,
                                                   static_cast<int32_t>(bytes.length), flags));
  return info.This();
}

}  // namespace tarnwick
