#include "callbacks/file_uri.h"

#include <cstring>

namespace tarnwick {
namespace {

constexpr size_t kUriSchemeLength = 5;  // "file:"

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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


}  // namespace tarnwick
