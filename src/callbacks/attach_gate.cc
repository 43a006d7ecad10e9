// The attach gate's rules. What counts as "opens no named file" follows what the
// SQLite built into this module does with a name, not what a name looks like:
// "file:" is a URI only in lower case and only on a connection opened with
// OPEN_URI; a URI's path and query parameters are percent-decoded; the last mode=
// wins; SQLite opens an in-memory database when the path is exactly ":memory:" or
// the mode is "memory", and an anonymous temporary one for an empty name or path.
// Anything else is a file, and only the allowed list admits it.
#include "callbacks/attach_gate.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "core/errors.h"

namespace tarnwick {
namespace {

constexpr char kMemoryName[] = ":memory:";
constexpr char kUriScheme[] = "file:";
constexpr size_t kUriSchemeLength = sizeof kUriScheme - 1;
constexpr size_t kMaxWorkingDirectory = 4096;

// PRAGMAs whose value names where SQLite creates files: the temporary-file directory
// (process-wide), the directory for relative names (Windows builds) and the proxy
// lock file (builds with locking styles).
constexpr const char* kFileSystemPragmas[] = {"temp_store_directory", "data_store_directory",
                                               "lock_proxy_file"};

struct FileUri {
  std::string path;
  std::vector<std::pair<std::string, std::string>> parameters;  // in URI order
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a name that starts with "file:" exactly as SQLite's URI parser does:
// authority "" or "localhost" only; path, then "?" and "&"-separated key=value
// parameters up to "#"; %HH escapes decoded (a decoded "&", "=" or "?" separates
// nothing); "%00" drops the rest of the current path, key or value; parameters with
// an empty key are skipped. Returns false when SQLite refuses the URI.
bool decodeFileUri(const char* uri, FileUri& decoded) {
  size_t in = kUriSchemeLength;
  if (uri[in] == '/' && uri[in + 1] == '/') {
    in += 2;
    size_t start = in;
    while (uri[in] != '\0' && uri[in] != '/') in++;
    size_t length = in - start;
    if (length != 0 && !(length == 9 && std::memcmp(uri + start, "localhost", 9) == 0)) {
      return false;
    }
  }
  // Like SQLite, build "path\0key\0value\0...key\0value\0\0": the state says whether
  // the path (0), a key (1) or a value (2) is being read.
  std::string out;
  int state = 0;
  char c;
  while ((c = uri[in]) != '\0' && c != '#') {
    in++;
    int high = c == '%' ? hexDigit(uri[in]) : -1;
    int low = high >= 0 ? hexDigit(uri[in + 1]) : -1;
    if (low >= 0) {
      in += 2;
      c = static_cast<char>(high * 16 + low);
      if (c == '\0') {
        while ((c = uri[in]) != '\0' && c != '#' && (state != 0 || c != '?') &&
               (state != 1 || (c != '=' && c != '&')) && (state != 2 || c != '&')) {
          in++;
        }
        continue;
      }
    } else if (state == 1 && (c == '&' || c == '=')) {
      if (out.back() == '\0') {
        // An empty key: the whole parameter is ignored.
        while (uri[in] != '\0' && uri[in] != '#' && uri[in - 1] != '&') in++;
        continue;
      }
      if (c == '&') {
        out.push_back('\0');  // a key without a value
      } else {
        state = 2;
      }
      c = '\0';
    } else if ((state == 0 && c == '?') || (state == 2 && c == '&')) {
      c = '\0';
      state = 1;
    }
    out.push_back(c);
  }
  if (state == 1) out.push_back('\0');
  out.append(2, '\0');  // end of the parameter list, and of a last empty value

  const char* cursor = out.c_str();
  decoded.path = cursor;
  cursor += decoded.path.size() + 1;
  while (*cursor != '\0') {
    std::string key = cursor;
    cursor += key.size() + 1;
    std::string value = cursor;
    cursor += value.size() + 1;
    decoded.parameters.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// Does SQLite open an in-memory or an anonymous temporary database (empty path) for
// this "file:" URI? Every vfs= parameter must name the default VFS: another VFS could
// place or treat the name differently.
bool uriOpensNoNamedFile(const char* uri) {
  FileUri decoded;
  if (!decodeFileUri(uri, decoded)) return false;
  const sqlite3_vfs* defaultVfs = sqlite3_vfs_find(nullptr);
  const char* mode = nullptr;
  for (const auto& [key, value] : decoded.parameters) {
    if (key == "vfs" && (defaultVfs == nullptr || value != defaultVfs->zName)) return false;
    if (key == "mode") mode = value.c_str();  // the last one wins
  }
  return decoded.path.empty() || decoded.path == kMemoryName ||
         (mode != nullptr && std::strcmp(mode, "memory") == 0);
}

// Names for which ATTACH opens no file of that name.
bool opensNoNamedFile(const char* name, bool uriFileNames) {
  if (name[0] == '\0' || std::strcmp(name, kMemoryName) == 0) return true;
  return uriFileNames && std::strncmp(name, kUriScheme, kUriSchemeLength) == 0 &&
         uriOpensNoNamedFile(name);
}

// Where SQLite's VFS reads a backslash as a separator (Windows), either text may
// write one for a slash. Elsewhere a backslash is an ordinary character of a file
// name, so only an allowed entry may use it for a slash, and a name with a backslash
// of its own must match an entry byte for byte: otherwise "\srv\a.db", a file in the
// working directory, would pass for an entry "/srv/a.db".
#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

bool containsBackslash(const std::string& text) {
  return text.find('\\') != std::string::npos;
}

// Is `candidate` (the file name, or the working directory joined with it) the same
// path as the allowed `entry`? Byte equality, or the same length and equal once a
// backslash is read as a slash (under the rule above).
bool samePath(const std::string& candidate, const std::string& entry, bool nameHasBackslash) {
  if (candidate == entry) return true;
  if (candidate.size() != entry.size()) return false;
  if (!kBackslashSeparates && nameHasBackslash) return false;
  for (size_t i = 0; i < candidate.size(); i++) {
    char c = candidate[i];
    char e = entry[i];
    bool backslashForSlash =
        (e == '\\' && c == '/') || (kBackslashSeparates && c == '\\' && e == '/');
    if (c != e && !backslashForSlash) return false;
  }
  return true;
}

bool listed(const std::string& candidate, bool nameHasBackslash,
            const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (samePath(candidate, entry, nameHasBackslash)) return true;
  }
  return false;
}

bool isAbsolute(const char* name) {
  char first = name[0];
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  return first == '/' || first == '\\' || (letter && name[1] == ':');
}

}  // namespace

bool attachPathAllowed(const char* fileName, bool uriFileNames,
                       const std::vector<std::string>& allowed) {
  if (fileName == nullptr) return false;
  if (opensNoNamedFile(fileName, uriFileNames)) return true;
  if (allowed.empty()) return false;
  std::string name = fileName;
  bool nameHasBackslash = containsBackslash(name);
  if (listed(name, nameHasBackslash, allowed)) return true;
  if (isAbsolute(fileName)) return false;
  char directory[kMaxWorkingDirectory];
  if (getcwd(directory, sizeof directory) == nullptr) return false;
  std::string joined = directory;
  bool separatorAtEnd =
      !joined.empty() && (joined.back() == '/' || (kBackslashSeparates && joined.back() == '\\'));
  if (!separatorAtEnd) joined.push_back('/');
  joined += name;
  return listed(joined, nameHasBackslash, allowed);
}

bool isFileSystemPragma(const char* pragmaName, const char* value) {
  if (pragmaName == nullptr || value == nullptr) return false;
  for (const char* pragma : kFileSystemPragmas) {
    if (sqlite3_stricmp(pragmaName, pragma) == 0) return true;
  }
  return false;
}

bool readAttachGate(const Napi::CallbackInfo& info, bool& enabled,
                    std::vector<std::string>& allowed) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !(info[0].IsBoolean() || info[0].IsNumber())) {
    throwTypeError(env, "attach gate expects (enabled, allowedPaths)");
    return false;
  }
  // A number enables the gate when it is truthy in JavaScript. (Its 32-bit integer
  // value would turn 0.5 or 2**32 into "off": a switch of a security control must
  // not fail open on such input.) Read natively, without a coercion that fails
  // (and leaves nothing to read) once a terminated Worker can no longer run
  // JavaScript.
  if (info[0].IsBoolean()) {
    enabled = info[0].As<Napi::Boolean>().Value();
  } else {
    double number = info[0].As<Napi::Number>().DoubleValue();
    enabled = number != 0 && !std::isnan(number);
  }
  allowed.clear();
  if (!enabled) return true;
  if (info.Length() < 2 || !info[1].IsArray()) {
    throwTypeError(env, "attach gate requires an array of allowed paths");
    return false;
  }
  Napi::Array paths = info[1].As<Napi::Array>();
  uint32_t count = paths.Length();
  for (uint32_t i = 0; i < count; i++) {
    Napi::Value path = paths.Get(i);  // may run a getter
    if (env.IsExceptionPending()) return false;
    if (!path.IsString()) {
      throwTypeError(env, "allowed attach path " + std::to_string(i) + " must be a string");
      return false;
    }
    // Full UTF-8 bytes: an entry with a NUL byte can never equal a file name.
    allowed.push_back(path.As<Napi::String>().Utf8Value());
  }
  return true;
}

}  // namespace tarnwick
