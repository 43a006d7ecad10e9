// The attach gate's rules. What counts as "opens no named file" follows what the
// SQLite built into this module does with a name, not what a name looks like:
// "file:" is a URI only in lower case and only on a connection opened with
// OPEN_URI; a URI's path and query parameters are percent-decoded; the last mode=
// wins; SQLite opens an in-memory database when the path is exactly ":memory:" or
// the mode is "memory", and an anonymous temporary one for an empty name or path.
// Anything else is a file, and only the allowed list admits it.
#include "callbacks/attach_gate.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "callbacks/file_uri.h"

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

}  // namespace tarnwick
