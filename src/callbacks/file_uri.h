// Decoding a "file:" URI the way SQLite's own URI parser does, for the attach gate
// (attach_gate.cc), which must know what SQLite will open for a name. No Node-API
// here, so it can be unit-tested natively.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

struct FileUri {
  std::string path;
  std::vector<std::pair<std::string, std::string>> parameters;  // in URI order
};

// Decodes `uri`, which starts with "file:", exactly as SQLite's URI parser does:
// authority "" or "localhost" only; path, then "?" and "&"-separated key=value
// parameters up to "#"; %HH escapes decoded (a decoded "&", "=" or "?" separates
// nothing); "%00" drops the rest of the current path, key or value; parameters with
// an empty key are skipped. Returns false when SQLite refuses the URI.
bool decodeFileUri(const char* uri, FileUri& decoded);

}  // namespace tarnwick
