// BindValue: a value to bind with its parameter key, and the conversion of
// JavaScript values into SQLite values (also used for user-function results).
//
// Two routes share one conversion table: the asynchronous route copies every value
// into a BindValue at call time (later changes to the caller's objects have no
// effect), the synchronous route binds each value straight onto the live statement
// (bindDirect). Everything here runs on the JavaScript thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "values/sql_value.h"

namespace tarnwick {

// Byte counts above this are refused before anything is copied.
constexpr uint64_t kBindSizeLimit = 2147483647;  // 2^31 - 1

struct BindValue {
  // 1-based; 0 means bind by `name`. 32 bits wide so that a key such as 65537 can
  // never wrap around onto a small position.
  uint32_t position = 0;
  std::string name;            // as written by the caller, prefix included
  bool fromUndefined = false;  // the JavaScript value was undefined
  SqlValue value;              // Text/Blob bytes are private copies
};

// Converts one JavaScript value by the binding table. On refusal throws the
// TypeError/RangeError naming `subject` (e.g. "parameter 2") and returns false.
bool convertBindValue(Napi::Env env, Napi::Value value, const std::string& subject,
                      uint32_t position, const std::string& name, BindValue& out);

// The key of a parameter: a 1-based position, or a name (position 0).
struct ParameterKey {
  uint32_t position = 0;
  std::string name;
};

// The parameters of one statement call, info[first .. end-1]: the elements of an
// array, the properties of a parameter object, or the positional values. Both
// binding routes walk their values through it, so they read them alike.
class ParameterList {
 public:
  // False with an exception pending when a Node-API call failed.
  bool open(const Napi::CallbackInfo& info, size_t first, size_t end);
  uint32_t size() const { return size_; }
  // Parameter i < size() with its key. An object's key is read before its value,
  // whose getter runs here. False with an exception pending.
  bool read(uint32_t i, napi_value& value, ParameterKey& key) const;
  // Values are keyed by position (an array or positional values), not by name.
  bool byPosition() const { return source_ != Source::Object; }

 private:
  enum class Source { Array, Object, Positional };
  const Napi::CallbackInfo* info_ = nullptr;
  size_t first_ = 0;
  Source source_ = Source::Positional;
  napi_value lead_ = nullptr;  // the array or parameter object
  napi_value keys_ = nullptr;  // the parameter object's property names
  uint32_t size_ = 0;
};

// The parameters of one asynchronous call, copied at call time into one buffer: a
// fixed-size entry per value, then the text, blob and name bytes of the call. A
// queued call so costs one allocation of 32 bytes per value plus its bytes (a
// BindValue per value would cost over 100 bytes and an allocation per text).
// SQLite binds text and blobs straight out of the buffer (SQLITE_STATIC): the pack
// that is bound moves into its statement first and stays there while bound.
class ParameterPack {
 public:
  struct Entry {
    union {
      int64_t integer;  // kind Integer
      double real;      // kind Float
      uint64_t offset;  // kind Text or Blob: where the bytes start in the buffer
    };
    uint64_t nameOffset;  // where the name starts in the buffer
    uint32_t length;      // kind Text or Blob: byte count (at most kBindSizeLimit)
    uint32_t position;    // 1-based; 0 binds by name
    uint32_t nameLength;  // as written by the caller, prefix included
    SqlKind kind;
    bool fromUndefined;   // the JavaScript value was undefined
  };
  static_assert(sizeof(Entry) == 32, "a queued value costs 32 bytes besides its own");

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void clear() {
    buffer_.clear();
    count_ = 0;
  }
  // Frees the buffer.
  void release() {
    std::string().swap(buffer_);
    count_ = 0;
  }
  // Makes room for `count` entries and a few short texts, dropping what the pack
  // held: the bytes appended later rarely grow the buffer, which would double it
  // (a queued call holds its pack until it runs).
  void start(uint32_t count) {
    constexpr size_t kTextRoom = 48;
    size_t entries = static_cast<size_t>(count) * sizeof(Entry);
    buffer_.clear();
    buffer_.reserve(entries + kTextRoom);
    buffer_.assign(entries, '\0');
    count_ = 0;
  }
  // Appends the entry of the next value with its key; answers its index.
  uint32_t add(uint32_t position, const std::string& name);
  Entry entry(uint32_t index) const {
    Entry out;
    std::memcpy(&out, buffer_.data() + index * sizeof(Entry), sizeof(Entry));
    return out;
  }
  void store(uint32_t index, const Entry& value) {
    std::memcpy(&buffer_[index * sizeof(Entry)], &value, sizeof(Entry));
  }
  // Appends bytes to the buffer; answers where they start.
  uint64_t append(const void* data, size_t length) {
    uint64_t at = buffer_.size();
    buffer_.append(static_cast<const char*>(data), length);
    return at;
  }
  // Appends `length` bytes for the caller to fill; answers where they start.
  uint64_t grow(size_t length) {
    uint64_t at = buffer_.size();
    buffer_.resize(buffer_.size() + length);
    return at;
  }
  // Drops the last `length` bytes.
  void shrink(size_t length) { buffer_.resize(buffer_.size() - length); }
  char* at(uint64_t offset) { return &buffer_[offset]; }
  const char* at(uint64_t offset) const { return buffer_.data() + offset; }
  std::string name(const Entry& value) const { return std::string(at(value.nameOffset), value.nameLength); }

 private:
  std::string buffer_;
  uint32_t count_ = 0;
};

// Gathers the parameters of a statement call from info[first .. end-1] into copies.
// False with an exception pending when a conversion fails.
bool collectParameters(const Napi::CallbackInfo& info, size_t first, size_t end,
                       ParameterPack& out);

// The value is a Buffer, typed array, DataView, ArrayBuffer, Date or RegExp: a
// single value, never a parameter object or an options object.
bool isBinaryDateOrRegExp(napi_env env, napi_value value, bool& out);

// Synchronous route: converts `value` by the table and binds it at `position` of
// the live statement. False: a JavaScript exception was thrown (refused value).
// True: `code` holds SQLite's answer to the binding (0 when bound).
bool bindDirect(Napi::Env env, sqlite3_stmt* statement, int position, napi_value value,
                const ParameterKey& key, int& code);

}  // namespace tarnwick
