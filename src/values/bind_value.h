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

// The parameters of one asynchronous call, copied at call time into one buffer:
// a fixed-size record per value, then the text, blob and name bytes of the call.
// Values given by position (positional arguments or an array) take 16 bytes each
// besides their bytes; a parameter object's values 16 more for their keys. A call
// gathers its pack in storage on its stack, and its request keeps an exact copy in
// the request's own allocation (StatementRequest), so a queued call makes one
// allocation for its record and its values together. The statement binds out of
// its own pack (retainedValues), which the worker copies the call's into: SQLite
// binds text and blobs straight out of it (SQLITE_STATIC) while they are bound,
// after the request is gone.
//
// Buffer layout: [count records][bytes]; a record is a value, followed by its key
// when the pack is keyed.
class ParameterPack {
 public:
  // A value as the binder reads it.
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

  ParameterPack() = default;
  // Gathers into `storage` (`capacity` bytes, borrowed, 8-byte aligned) until the
  // pack outgrows it, then into a buffer of its own.
  ParameterPack(char* storage, size_t capacity) : data_(storage), capacity_(capacity) {}
  ~ParameterPack() { release(); }
  ParameterPack(const ParameterPack&) = delete;
  ParameterPack& operator=(const ParameterPack&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The values are keyed (a parameter object's).
  bool keyed() const { return keyed_; }
  void clear() {
    size_ = 0;
    count_ = 0;
    keyed_ = false;
  }
  // Frees the buffer when the pack owns one.
  void release();
  // Makes room for `count` values (with their keys when `keyed`: a parameter
  // object's) and a few short texts, dropping what the pack held.
  void start(uint32_t count, bool keyed);
  // Appends the entry of the next value with its key; answers its index. A pack
  // that is not keyed takes values by position only (position index + 1, no name).
  uint32_t add(uint32_t position, const std::string& name);
  Entry entry(uint32_t index) const;
  void store(uint32_t index, const Entry& value);
  // Appends bytes to the buffer; answers where they start.
  uint64_t append(const void* data, size_t length) {
    uint64_t at = grow(length);
    if (length > 0) std::memcpy(data_ + at, data, length);
    return at;
  }
  // Appends `length` bytes for the caller to fill; answers where they start.
  uint64_t grow(size_t length) {
    uint64_t at = size_;
    reserve(size_ + length);
    size_ += length;
    return at;
  }
  // Drops the last `length` bytes.
  void shrink(size_t length) { size_ -= length; }
  char* at(uint64_t offset) { return data_ + offset; }
  const char* at(uint64_t offset) const { return data_ + offset; }
  std::string name(const Entry& value) const { return std::string(at(value.nameOffset), value.nameLength); }

  // The bytes the pack holds (what a copy needs).
  size_t bytes() const { return size_; }
  // Becomes a copy of `from` in `storage` (from.bytes() bytes, borrowed).
  void copyInto(const ParameterPack& from, char* storage);
  // The same from the `size` bytes of a pack of `count` values kept elsewhere
  // (statement/packed_calls.h).
  void copyInto(const char* bytes, size_t size, uint32_t count, bool keyed, char* storage);
  // Becomes a copy of `from` in its own buffer, which is kept and grown as needed.
  void assign(const ParameterPack& from);

 private:
  // The value record: 16 bytes.
  struct Value {
    union {
      int64_t integer;
      double real;
      uint64_t offset;
    };
    uint32_t length;
    SqlKind kind;
    bool fromUndefined;
  };
  // The key record of a keyed pack's value: 16 bytes.
  struct Key {
    uint64_t nameOffset;
    uint32_t position;
    uint32_t nameLength;
  };
  static_assert(sizeof(Value) == 16 && sizeof(Key) == 16, "a queued value costs 16 bytes besides its own");
  void reserve(size_t total);
  size_t recordAt(uint32_t index) const { return index * (keyed_ ? sizeof(Value) + sizeof(Key) : sizeof(Value)); }

  char* data_ = nullptr;  // owned when owned_, else borrowed
  size_t size_ = 0;       // bytes in use
  size_t capacity_ = 0;
  uint32_t count_ = 0;
  bool keyed_ = false;
  bool owned_ = false;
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
