// Scanning past blank SQL, and the transaction-control test (sql_text.h).
#include "statement/sql_text.h"

#include <cstring>

namespace tarnwick {
namespace {

bool isSqlSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isWordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool sameWord(const char* word, size_t length, const char* keyword) {
  if (std::strlen(keyword) != length) return false;
  for (size_t i = 0; i < length; i++) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

}  // namespace

const char* skipBlankSql(const char* at, const char* end) {
  while (at < end) {
    if (isSqlSpace(*at) || *at == ';') {
      at++;
    } else if (at + 1 < end && at[0] == '-' && at[1] == '-') {
      while (at < end && *at != '\n') at++;
    } else if (at + 1 < end && at[0] == '/' && at[1] == '*') {
      at += 2;
      while (at < end && !(at + 1 < end && at[0] == '*' && at[1] == '/')) at++;
      at = at < end ? at + 2 : end;
    } else {
      break;
    }
  }
  return at;
}

std::string unusedSql(const char* tail, const char* end) {
  if (tail == nullptr) return std::string();
  const char* first = skipBlankSql(tail, end);
  return std::string(first, static_cast<size_t>(end - first));
}

bool isTransactionControl(sqlite3_stmt* statement) {
  if (statement == nullptr || sqlite3_stmt_isexplain(statement) != 0) return false;
  const char* text = sqlite3_sql(statement);
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  const char* word = skipBlankSql(text, end);
  size_t length = 0;
  while (word + length < end && isWordChar(word[length])) length++;
  for (const char* keyword : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
    if (sameWord(word, length, keyword)) return true;
  }
  return false;
}

}  // namespace tarnwick
