// JavaScript values to SQLite values: the binding table, its size limit and
// messages, the gathering of statement parameters and direct binding.
//
// A value is first inspected (type dispatch, number rule, size checks) without
// copying anything; the asynchronous route then copies what it needs into a
// BindValue, the synchronous route binds it onto the statement at once.
#include "values/bind_value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/errors.h"
#include "values/js_globals.h"

namespace tarnwick {
namespace {

// The subject of a message ("parameter 2", "parameter $id", or an explicit text),
// built only when a message is needed.
struct Subject {
  // Takes precedence over the other two fields when set. Both pointers are borrowed, so a Subject
  // must not outlive the strings it names.
  const std::string* text = nullptr;
  uint32_t position = 0;
  const std::string* name = nullptr;  // used when position is 0

  // Position 2 gives "parameter 2", and position 0 with the name $id gives "parameter $id".
  std::string str() const {
    if (text != nullptr) return *text;
    if (position == 0 && name != nullptr) return "parameter " + *name;
    return "parameter " + std::to_string(position);
  }
};

// What a JavaScript value binds as, before any byte is copied.
struct Inspected {
  // Tells which of the fields below carry the value; the others keep their defaults.
  SqlKind kind = SqlKind::Null;
  bool fromUndefined = false;
  int64_t integer = 0;
  double real = 0;
  napi_value string = nullptr;  // Text from a JavaScript string, read when it is copied
  std::string text;             // Text already converted (a RegExp's string form)
  const void* data = nullptr;   // Blob bytes, valid during the current call only
  size_t length = 0;
};

// Returns false in every case with the exception pending, so that a caller can refuse and return
// in one statement. `range` selects a RangeError, used for values that are too large, over a
// TypeError.
bool refuse(napi_env env, bool range, const Subject& subject, const std::string& detail) {
  std::string message = "Cannot bind " + subject.str() + ": " + detail;
  if (range) {
    throwRangeError(Napi::Env(env), message);
  } else {
    throwTypeError(Napi::Env(env), message);
  }
  return false;
}

// Element sizes by typed array type, in napi_typedarray_type order. Float16Array,
// which newer runtimes offer, gets its true size so that its bytes are not lost.
size_t elementSize(napi_typedarray_type type) {
  static const size_t kSizes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8, 2};
  size_t index = static_cast<size_t>(type);
  // The index is checked against the table, so a type number added by a later runtime cannot read
  // past its end.
  return index < sizeof(kSizes) / sizeof(kSizes[0]) ? kSizes[index] : 0;
}

// Asks for the length first and then fills a string of that size, so text of any length is read
// whole. An empty string needs no second call.
bool readUtf8(napi_env env, napi_value string, std::string& out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, string, nullptr, 0, &length) != napi_ok) return napiCallFailed(env);
  out.resize(length);
  if (length == 0) return true;
  // The buffer holds length + 1 bytes: the string's own terminator slot included.
  if (napi_get_value_string_utf8(env, string, &out[0], length + 1, &length) != napi_ok) {
    return napiCallFailed(env);
  }
  out.resize(length);
  return true;
}

// Number rule: integral values in [-2^63, 2^63) are Integers, all others Floats.
void applyNumberRule(double x, Inspected& out) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The upper bound is exclusive because 2^63 itself does not fit an int64_t and the cast would be
  // undefined. So 3 becomes Integer 3, and -0 becomes Integer 0, while 3.5, 1e19, NaN and the
  // infinities stay Floats.
  if (std::isfinite(x) && x == std::floor(x) && x >= -kTwoTo63 && x < kTwoTo63) {
    out.kind = SqlKind::Integer;
    out.integer = static_cast<int64_t>(x);
  } else {
    out.kind = SqlKind::Float;
    out.real = x;
  }
}

// The constructor name of an object for the unsupported-type message; "Object"
// when there is none. False with the exception of a throwing getter pending.
bool constructorName(napi_env env, napi_value object, std::string& out) {
  // Set first, so that each later return of true leaves a usable name.
  out = "Object";
  napi_value constructor = nullptr;
  if (napi_get_named_property(env, object, "constructor", &constructor) != napi_ok) {
    return napiCallFailed(env);
  }
  napi_valuetype type = napi_undefined;
  napi_typeof(env, constructor, &type);
  // Reading a property of undefined or null would throw. An object without a prototype has no
  // constructor and keeps the default name.
  if (type != napi_object && type != napi_function) return true;
  napi_value name = nullptr;
  if (napi_get_named_property(env, constructor, "name", &name) != napi_ok) return napiCallFailed(env);
  napi_typeof(env, name, &type);
  if (type != napi_string) return true;
  std::string text;
  if (!readUtf8(env, name, text)) return false;
  // An anonymous class has an empty name, which would leave a hole in the message.
  if (!text.empty()) out = std::move(text);
  return true;
}

bool refuseUnsupported(napi_env env, const Subject& subject, const std::string& typeName) {
  return refuse(env, false, subject,
                "unsupported type " + typeName +
                    ". Serialize it explicitly (e.g. JSON.stringify) before binding.");
}

// The limit is inclusive. Only a length is needed, so an oversized value is refused before its
// bytes are copied.
bool checkSize(napi_env env, const Subject& subject, uint64_t bytes, const char* what) {
  if (bytes <= kBindSizeLimit) return true;
  return refuse(env, true, subject,
                std::string(what) + " of " + std::to_string(bytes) +
                    " bytes exceeds the bind size limit");
}

// Tests the binary kinds first, then dates and regular expressions. What remains, plain objects
// and arrays included, is refused by constructor name. Data pointers handed out here still belong
// to JavaScript and must be used before the call returns.
bool inspectObject(napi_env env, napi_value value, const Subject& subject, Inspected& out) {
  bool is = false;
  if (napi_is_dataview(env, value, &is) == napi_ok && is) {
    size_t length = 0;
    void* data = nullptr;
    if (napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr) != napi_ok) {
      return napiCallFailed(env);
    }
    if (!checkSize(env, subject, length, "DataView")) return false;
    out.kind = SqlKind::Blob;
    out.data = data;
    out.length = length;
    return true;
  }
  // Typed arrays other than byte arrays come before the buffer test: the runtime's
  // buffer test accepts every view, but only byte arrays are Buffers here.
  if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
    napi_typedarray_type type = napi_uint8_array;
    size_t length = 0;
    void* data = nullptr;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok) {
      return napiCallFailed(env);
    }
    bool buffer = false;
    // Only affects the wording of a size error; the bytes are taken the same way for each typed
    // array.
    if (type == napi_uint8_array) napi_is_buffer(env, value, &buffer);
    // The runtime reports elements, so a Float64Array of 3 gives 8 * 3 = 24 bytes. The product is
    // formed in 64 bits before it is compared with the limit.
    uint64_t byteCount = static_cast<uint64_t>(elementSize(type)) * static_cast<uint64_t>(length);
    if (!checkSize(env, subject, byteCount, buffer ? "Buffer" : "typed array")) return false;
    out.kind = SqlKind::Blob;
    out.data = data;
    out.length = static_cast<size_t>(byteCount);
    return true;
  }
  if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return napiCallFailed(env);
    if (length > kBindSizeLimit) {
      return refuse(env, true, subject, "ArrayBuffer exceeds the bind size limit");
    }
    out.kind = SqlKind::Blob;
    out.data = data;
    out.length = length;
    return true;
  }
  if (napi_is_date(env, value, &is) == napi_ok && is) {
    double time = 0;
    if (napi_get_date_value(env, value, &time) != napi_ok) return napiCallFailed(env);
    out.kind = SqlKind::Float;
    // A date is its count of milliseconds since the epoch. It bypasses applyNumberRule and so
    // stays a Float even though the count is integral.
    out.real = time;
    return true;
  }
  if (!isRegExpInstance(env, value, is)) return napiCallFailed(env);
  if (is) {
    napi_value string = nullptr;
    // The coercion runs the object's toString, so /a+/g binds as the text "/a+/g". Since that can
    // be user code, it may throw.
    if (napi_coerce_to_string(env, value, &string) != napi_ok) return napiCallFailed(env);
    if (!readUtf8(env, string, out.text)) return false;
    out.kind = SqlKind::Text;
    return true;
  }
  // The name is only for the message, for example "unsupported type Map". Looking it up can run a
  // getter, whose exception then takes the place of this one.
  std::string name;
  if (!constructorName(env, value, name)) return false;
  return refuseUnsupported(env, subject, name);
}

// Sorts a value by its JavaScript type without copying string or binary bytes. False means that an
// exception is pending, and the contents of `out` must then be ignored.
bool inspect(napi_env env, napi_value value, const Subject& subject, Inspected& out) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return napiCallFailed(env);
  switch (type) {
    case napi_undefined:
      // Undefined binds as NULL just as null does; the flag lets later code still tell the two
      // apart.
      out.fromUndefined = true;
      out.kind = SqlKind::Null;
      return true;
    case napi_null:
      out.kind = SqlKind::Null;
      return true;
    case napi_boolean: {
      bool flag = false;
      napi_get_value_bool(env, value, &flag);
      out.kind = SqlKind::Integer;
      out.integer = flag ? 1 : 0;
      return true;
    }
    case napi_number: {
      double x = 0;
      napi_get_value_double(env, value, &x);
      applyNumberRule(x, out);
      return true;
    }
    case napi_string:
      out.kind = SqlKind::Text;
      // Only the handle is kept. Each route reads the characters straight into their final place,
      // which saves an intermediate copy.
      out.string = value;
      return true;
    case napi_bigint: {
      bool lossless = false;
      if (napi_get_value_bigint_int64(env, value, &out.integer, &lossless) != napi_ok) {
        return napiCallFailed(env);
      }
      // The 64-bit value is truncated when lossless is false, so it is not used.
      // 9223372036854775808n is refused here with its digits in the message, whereas the Number of
      // the same size binds as a Float.
      if (!lossless) {
        napi_value decimal = nullptr;
        std::string digits;
        if (napi_coerce_to_string(env, value, &decimal) != napi_ok) return napiCallFailed(env);
        if (!readUtf8(env, decimal, digits)) return false;
        return refuse(env, true, subject,
                      "BigInt " + digits + " is outside the signed 64-bit integer range");
      }
      out.kind = SqlKind::Integer;
      return true;
    }
    case napi_object:
      return inspectObject(env, value, subject, out);
    case napi_symbol:
      return refuseUnsupported(env, subject, "Symbol");
    case napi_function:
      return refuseUnsupported(env, subject, "Function");
    case napi_external:
      return refuseUnsupported(env, subject, "External");
  }
  // Reached only for a type value that the switch does not list.
  return refuseUnsupported(env, subject, "Object");
}

// Asynchronous route: the inspected value with private copies of its bytes.
bool copyInto(napi_env env, napi_value value, const Subject& subject, BindValue& out) {
  Inspected inspected;
  if (!inspect(env, value, subject, inspected)) return false;
  out.fromUndefined = inspected.fromUndefined;
  SqlValue& target = out.value;
  target.kind = inspected.kind;
  switch (inspected.kind) {
    case SqlKind::Integer:
      target.integer = inspected.integer;
      break;
    case SqlKind::Float:
      target.real = inspected.real;
      break;
    case SqlKind::Text:
      if (inspected.string == nullptr) {
        // This is text that inspect already converted, so its storage can be moved; string handles
        // are read below directly into the target.
        target.bytes = std::move(inspected.text);
      } else if (!readUtf8(env, inspected.string, target.bytes)) {
        return false;
      }
      break;
    case SqlKind::Blob:
      // An empty view may have a null data pointer. Skipping the assignment leaves an empty byte
      // string with the kind still Blob.
      if (inspected.length > 0) {
        target.bytes.assign(static_cast<const char*>(inspected.data), inspected.length);
      }
      break;
    case SqlKind::Null:
      break;
  }
  return true;
}

// Asynchronous route into a pack: the entry of `index` with private copies of its
// bytes in the pack's buffer.
bool copyIntoPack(napi_env env, napi_value value, const Subject& subject, ParameterPack& pack,
                  uint32_t index) {
  Inspected inspected;
  if (!inspect(env, value, subject, inspected)) return false;
  // This is a copy of the record that add created. Changes to it reach the pack only through the
  // store at the end.
  ParameterPack::Entry entry = pack.entry(index);
  entry.fromUndefined = inspected.fromUndefined;
  entry.kind = inspected.kind;
  switch (inspected.kind) {
    case SqlKind::Integer:
      entry.integer = inspected.integer;
      break;
    case SqlKind::Float:
      entry.real = inspected.real;
      break;
    case SqlKind::Text:
      if (inspected.string == nullptr) {
        // The pack keeps offsets, not pointers, because its buffer may move when a later value
        // makes it grow.
        entry.offset = pack.append(inspected.text.data(), inspected.text.size());
        entry.length = static_cast<uint32_t>(inspected.text.size());
        break;
      } else {
        size_t length = 0;
        if (napi_get_value_string_utf8(env, inspected.string, nullptr, 0, &length) != napi_ok) {
          return napiCallFailed(env);
        }
        // Room for the runtime's terminator, dropped afterwards.
        uint64_t at = pack.grow(length + 1);
        size_t written = 0;
        // pack.at has to be evaluated after the grow, which may have moved the buffer.
        if (napi_get_value_string_utf8(env, inspected.string, pack.at(at), length + 1, &written) !=
            napi_ok) {
          return napiCallFailed(env);
        }
        // For "abc" the pack grew by 4 and 3 bytes were written, so 3 + 1 - 3 = 1 byte, the
        // terminator, is given back. The next value then starts right after the text.
        pack.shrink(length + 1 - written);
        entry.offset = at;
        entry.length = static_cast<uint32_t>(written);
      }
      break;
    case SqlKind::Blob:
      entry.offset = pack.append(inspected.data, inspected.length);
      entry.length = static_cast<uint32_t>(inspected.length);
      break;
    case SqlKind::Null:
      break;
  }
  pack.store(index, entry);
  return true;
}

}  // namespace

// For callers that word the subject themselves. The position and name are only recorded in `out`;
// messages use the explicit text.
bool convertBindValue(Napi::Env env, Napi::Value value, const std::string& subject,
                      uint32_t position, const std::string& name, BindValue& out) {
  out.position = position;
  out.name = name;
  Subject explicitSubject;
  explicitSubject.text = &subject;
  return copyInto(env, value, explicitSubject, out);
}

bool isBinaryDateOrRegExp(napi_env env, napi_value value, bool& out) {
  // Starts as true so that each match below can return at once. If the function returns false, an
  // exception is pending and this value means nothing.
  out = true;
  bool is = false;
  if (napi_is_buffer(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  if (napi_is_typedarray(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  if (napi_is_dataview(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  if (napi_is_arraybuffer(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  if (napi_is_date(env, value, &is) != napi_ok) return napiCallFailed(env);
  if (is) return true;
  // The last test writes its answer straight to `out`, which makes it false for the first time if
  // nothing matched.
  if (!isRegExpInstance(env, value, out)) return napiCallFailed(env);
  return true;
}

namespace {

// How the first parameter argument supplies the values: an array, a parameter
// object, or a positional value.
enum class LeadKind { Array, Object, Positional };

// Looks at the first argument only. Primitives are positional values, arrays and other objects
// supply the parameters, and binary data, dates and regular expressions are values in their own
// right although they are objects.
bool classifyLead(napi_env env, napi_value first, LeadKind& source) {
  source = LeadKind::Positional;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, first, &type) != napi_ok) return napiCallFailed(env);
  if (type != napi_object && type != napi_function) return true;
  bool is = false;
  if (napi_is_array(env, first, &is) != napi_ok) return napiCallFailed(env);
  if (is) {
    source = LeadKind::Array;
    return true;
  }
  // Object literals (the common case) are recognised by their prototype alone.
  napi_value plain = objectPrototype(env);
  // Without a known Object.prototype the shortcut is skipped, and the slower tests below give the
  // same answer.
  if (plain != nullptr) {
    napi_value prototype = nullptr;
    if (napi_get_prototype(env, first, &prototype) != napi_ok) return napiCallFailed(env);
    if (napi_strict_equals(env, prototype, plain, &is) != napi_ok) return napiCallFailed(env);
    if (is) {
      source = LeadKind::Object;
      return true;
    }
  }
  // Class instances, functions and objects without a prototype end up as parameter objects. A
  // Buffer, Date or RegExp keeps the positional default, so a date passed alone is bound as a
  // value.
  if (!isBinaryDateOrRegExp(env, first, is)) return false;
  if (!is) source = LeadKind::Object;
  return true;
}

// A parameter-object key that reads as a positive 32-bit integer ("2", " 2") is a
// position; any other key is a name.
bool classifyKey(napi_env env, napi_value key, ParameterKey& out) {
  out.position = 0;
  if (!readUtf8(env, key, out.name)) return false;
  const std::string& text = out.name;
  static const char kNumberStarts[] = {'\0', '\t', '\n', '\v', '\f', '\r', ' ', '+', '-', '.'};
  // A shortcut for ordinary names: a key such as "$id" cannot read as a number because of its
  // first character, so it skips the coercion. Empty and long keys go through the full conversion.
  if (!text.empty() && text.size() <= 126) {
    char c = text[0];
    bool numberStart = c >= '0' && c <= '9';
    for (char start : kNumberStarts) numberStart = numberStart || c == start;
    if (!numberStart) return true;
  }
  napi_value number = nullptr;
  if (napi_coerce_to_number(env, key, &number) != napi_ok) return napiCallFailed(env);
  double asDouble = 0;
  int32_t asInt = 0;
  napi_get_value_double(env, number, &asDouble);
  napi_get_value_int32(env, number, &asInt);
  // The double and the 32-bit value must agree. "2" gives 2 in both; "1.5" gives 1.5 and 1 and
  // stays a name; "4294967297" wraps to 1 as an int32 and stays a name too. "0" and "-3" fail the
  // sign test.
  if (asDouble == static_cast<double>(asInt) && asInt > 0) {
    out.position = static_cast<uint32_t>(asInt);
    // A key is either a position or a name, and the empty name marks the first case.
    out.name.clear();
  }
  return true;
}

}  // namespace

// Fixes the source and the number of parameters up front; read then fetches them one at a time.
// The arguments are the half-open range from `first` to `end`.
bool ParameterList::open(const Napi::CallbackInfo& info, size_t first, size_t end) {
  napi_env env = info.Env();
  // The call info is borrowed, so the list must not be used after the native call that opened it.
  info_ = &info;
  first_ = first;
  source_ = Source::Positional;
  size_ = 0;
  if (first >= end) return true;
  lead_ = info[first];
  LeadKind kind = LeadKind::Positional;
  if (!classifyLead(env, lead_, kind)) return false;
  // An array or object supplies all the parameters, and arguments after it in the range are not
  // read.
  if (kind == LeadKind::Array) {
    source_ = Source::Array;
    if (napi_get_array_length(env, lead_, &size_) != napi_ok) return napiCallFailed(env);
  } else if (kind == LeadKind::Object) {
    source_ = Source::Object;
    // The key list is taken once, so its order and length hold even if a getter changes the object
    // while the values are read. This call includes enumerable inherited keys.
    if (napi_get_property_names(env, lead_, &keys_) != napi_ok) return napiCallFailed(env);
    if (napi_get_array_length(env, keys_, &size_) != napi_ok) return napiCallFailed(env);
  } else {
    // With `first` 1 and `end` 4, arguments 1 to 3 are the values and the size is 3.
    size_ = static_cast<uint32_t>(end - first);
  }
  return true;
}

// The index must be below the size fixed by open. Fetching from an array or object can run a
// getter, so it may fail with an exception pending.
bool ParameterList::read(uint32_t i, napi_value& value, ParameterKey& key) const {
  napi_env env = info_->Env();
  // Parameters are numbered from 1 as in SQLite. For an object this default is replaced by
  // classifyKey below.
  key.position = i + 1;
  key.name.clear();
  switch (source_) {
    case Source::Positional:
      value = (*info_)[first_ + i];
      return true;
    case Source::Array:
      // If the array became shorter since open, the missing elements read as undefined and the
      // count does not change.
      if (napi_get_element(env, lead_, i, &value) != napi_ok) return napiCallFailed(env);
      return true;
    case Source::Object:
      break;
  }
  napi_value name = nullptr;
  if (napi_get_element(env, keys_, i, &name) != napi_ok) return napiCallFailed(env);
  if (!classifyKey(env, name, key)) return false;
  // Uses the original key, because classifyKey clears the name of a key that reads as a position.
  if (napi_get_property(env, lead_, name, &value) != napi_ok) return napiCallFailed(env);
  return true;
}

void ParameterPack::release() {
  // Storage supplied through copyInto is not owned and is left to its provider.
  if (owned_) std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  owned_ = false;
  clear();
}

void ParameterPack::reserve(size_t total) {
  if (total <= capacity_) return;
  // Doubling keeps repeated appends cheap: from a capacity of 100, a need for 120 gives 200, while
  // a need for 500 gives 500.
  size_t capacity = std::max(total, capacity_ * 2);
  char* bigger = static_cast<char*>(std::malloc(capacity));
  // Thrown before any field changes, so the pack still holds its old buffer and contents.
  if (bigger == nullptr) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(bigger, data_, size_);
  if (owned_) std::free(data_);
  data_ = bigger;
  capacity_ = capacity;
  // Growing moves a pack out of supplied storage and into memory it must free itself. Offsets stay
  // valid across the move, but pointers into the old buffer do not.
  owned_ = true;
}

// Lays out the buffer with one fixed-size record per parameter at the front, followed by the text,
// blob and name bytes. `count` must therefore cover each add that follows. A little room for bytes
// is reserved at once so that short values need no second allocation.
void ParameterPack::start(uint32_t count, bool keyed) {
  constexpr size_t kTextRoom = 48;
  clear();
  keyed_ = keyed;
  size_t records = static_cast<size_t>(count) * (sizeof(Value) + (keyed ? sizeof(Key) : 0));
  reserve(records + kTextRoom);
  std::memset(data_, 0, records);
  // Counting the records as used makes the first append land behind them, even though add has not
  // filled them in yet.
  size_ = records;
}

// Claims the next record as NULL and, in a keyed pack, stores its name. The value is filled in
// later by store.
uint32_t ParameterPack::add(uint32_t position, const std::string& name) {
  uint32_t index = count_++;
  Value value;
  // Clears the padding as well, so each byte of the record is defined when it is copied.
  std::memset(&value, 0, sizeof value);
  value.kind = SqlKind::Null;
  // Records are copied in and out with memcpy because they live in a plain byte buffer, where they
  // are not accessed as typed objects.
  std::memcpy(data_ + recordAt(index), &value, sizeof value);
  if (keyed_) {
    Key key;
    key.position = position;
    // The append may move the buffer, so the key's address is computed only afterwards.
    key.nameOffset = append(name.data(), name.size());
    key.nameLength = static_cast<uint32_t>(name.size());
    std::memcpy(data_ + recordAt(index) + sizeof(Value), &key, sizeof key);
  }
  return index;
}

ParameterPack::Entry ParameterPack::entry(uint32_t index) const {
  Value value;
  std::memcpy(&value, data_ + recordAt(index), sizeof value);
  Entry out;
  out.offset = value.offset;
  out.length = value.length;
  out.kind = value.kind;
  out.fromUndefined = value.fromUndefined;
  if (keyed_) {
    Key key;
    std::memcpy(&key, data_ + recordAt(index) + sizeof(Value), sizeof key);
    out.nameOffset = key.nameOffset;
    out.position = key.position;
    out.nameLength = key.nameLength;
  } else {
    out.nameOffset = 0;
    // An unkeyed pack stores no keys, because the position follows from the index: record 0 is
    // parameter 1.
    out.position = index + 1;
    out.nameLength = 0;
  }
  return out;
}

// Rewrites only the value part of the record. The key written by add stays, and the name and
// position fields of the entry are ignored.
void ParameterPack::store(uint32_t index, const Entry& entry) {
  Value value;
  std::memset(&value, 0, sizeof value);
  value.offset = entry.offset;
  value.length = entry.length;
  value.kind = entry.kind;
  value.fromUndefined = entry.fromUndefined;
  std::memcpy(data_ + recordAt(index), &value, sizeof value);
}

void ParameterPack::copyInto(const ParameterPack& from, char* storage) {
  copyInto(from.data_, from.size_, from.count_, from.keyed_, storage);
}

void ParameterPack::copyInto(const char* bytes, size_t size, uint32_t count, bool keyed, char* storage) {
  // Releasing first frees an owned buffer and clears the ownership flag, so the storage taken over
  // next is not freed by this pack.
  release();
  data_ = storage;
  // The storage must hold at least `size` bytes and stay alive as long as the pack uses it. With
  // the capacity equal to the contents, any growth moves to a heap buffer and never writes past
  // it.
  capacity_ = size;
  if (size > 0) std::memcpy(data_, bytes, size);
  size_ = size;
  count_ = count;
  keyed_ = keyed;
}

void ParameterPack::assign(const ParameterPack& from) {
  clear();
  // Unlike copyInto this keeps the pack's current buffer if it is large enough, so repeated
  // assignments need not allocate. Offsets are relative to the buffer and can be copied as they
  // are.
  reserve(from.size_);
  if (from.size_ > 0) std::memcpy(data_, from.data_, from.size_);
  size_ = from.size_;
  count_ = from.count_;
  keyed_ = from.keyed_;
}

// Gathers the parameters on the JavaScript thread into a pack that holds no JavaScript handles. On
// false an exception is pending and the pack may be partly filled.
bool collectParameters(const Napi::CallbackInfo& info, size_t first, size_t end,
                       ParameterPack& out) {
  ParameterList list;
  if (!list.open(info, first, end)) return false;
  // Arrays and positional arguments need no key records, since their positions follow from their
  // order.
  out.start(list.size(), !list.byPosition());
  for (uint32_t i = 0; i < list.size(); i++) {
    napi_value value = nullptr;
    ParameterKey key;
    if (!list.read(i, value, key)) return false;
    // The record has to exist before copyIntoPack, which loads it and stores it back.
    uint32_t index = out.add(key.position, key.name);
    Subject subject;
    subject.position = key.position;
    subject.name = &key.name;
    if (!copyIntoPack(info.Env(), value, subject, out, index)) return false;
  }
  return true;
}

// The two results are separate: false means a pending JavaScript exception with `code` not set,
// and true means SQLite was called and its result, possibly an error, is in `code`.
bool bindDirect(Napi::Env env, sqlite3_stmt* statement, int position, napi_value value,
                const ParameterKey& key, int& code) {
  Subject subject;
  // Messages name the parameter the way the caller wrote it. A key $id bound at index 3 gives
  // position 0 here and so "parameter $id", while positional values are named by their index.
  subject.position = key.position != 0 || key.name.empty() ? static_cast<uint32_t>(position) : 0;
  subject.name = &key.name;
  Inspected inspected;
  if (!inspect(env, value, subject, inspected)) return false;
  switch (inspected.kind) {
    case SqlKind::Integer:
      code = sqlite3_bind_int64(statement, position, inspected.integer);
      return true;
    case SqlKind::Float:
      // SQLite turns a NaN given to this call into NULL.
      code = sqlite3_bind_double(statement, position, inspected.real);
      return true;
    case SqlKind::Null:
      code = sqlite3_bind_null(statement, position);
      return true;
    case SqlKind::Blob:
      // A null pointer would bind NULL; an empty view is a zero-length blob.
      code = inspected.length == 0
                 ? sqlite3_bind_zeroblob(statement, position, 0)
                 : sqlite3_bind_blob64(statement, position, inspected.data, inspected.length,
                                       SQLITE_TRANSIENT);
      return true;
    case SqlKind::Text:
      break;
  }
  if (inspected.string == nullptr) {
    // The text lives in a local that is gone on return, so SQLite has to make its own copy.
    code = sqlite3_bind_text64(statement, position, inspected.text.data(), inspected.text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    return true;
  }
  // Short text in one pass through a stack buffer, which SQLite copies. The runtime
  // writes whole characters only (at most 4 bytes each), so a result that leaves
  // more than 4 bytes of the buffer unused is the whole string.
  char buffer[512];
  size_t length = 0;
  if (napi_get_value_string_utf8(env, inspected.string, buffer, sizeof buffer, &length) != napi_ok) {
    return napiCallFailed(env);
  }
  // The limit works out at 506 bytes. Text of 507 or more may have been cut off, so it is read
  // again in full below. An empty string is bound here from a non-null buffer, which makes it
  // empty text and not NULL.
  if (length + 5 < sizeof buffer) {
    code = sqlite3_bind_text64(statement, position, buffer, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    return true;
  }
  // A private copy whose ownership passes to SQLite (it frees it, also on failure).
  if (napi_get_value_string_utf8(env, inspected.string, nullptr, 0, &length) != napi_ok) {
    return napiCallFailed(env);
  }
  // Must come from SQLite's allocator because sqlite3_free is passed below as the destructor. The
  // extra byte is for the runtime's terminator, which is not part of the bound length.
  char* copy = static_cast<char*>(sqlite3_malloc64(length + 1));
  if (copy == nullptr) {
    throwFailure(env, "Cannot bind " + subject.str() + ": out of memory");
    return false;
  }
  if (napi_get_value_string_utf8(env, inspected.string, copy, length + 1, &length) != napi_ok) {
    // Ownership passes only with the bind call below, so a failure before it has to free the copy
    // here.
    sqlite3_free(copy);
    return napiCallFailed(env);
  }
  code = sqlite3_bind_text64(statement, position, copy, length, sqlite3_free, SQLITE_UTF8);
  return true;
}

}  // namespace tarnwick
