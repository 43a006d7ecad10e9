// Scanning past blank SQL, and the transaction-control test (sql_text.h).
#include "statement/sql_text.h"

#include <cstring>

namespace tarnwick {
namespace {

// The range runs from tab (9) to carriage return (13), so newline, vertical tab and form feed
// count too.
bool isSqlSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isWordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `keyword` must be given in upper case, since only `word` is folded. Comparing the lengths first
// means `word` needs no terminating NUL, a prefix such as "END" of "ENDING" does not match, and an
// empty word matches no keyword.
bool sameWord(const char* word, size_t length, const char* keyword) {
  if (std::strlen(keyword) != length) return false;
  for (size_t i = 0; i < length; i++) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

// The end of the word (letters only) at `at`.
const char* wordEnd(const char* at, const char* end) {
  while (at < end && isWordChar(*at)) at++;
  return at;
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
      // The search stops before `end` only with both closing characters in range, so adding 2
      // cannot pass `end`.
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

TransactionStatement transactionStatementOf(sqlite3_stmt* statement) {
  if (statement == nullptr || sqlite3_stmt_isexplain(statement) != 0) return TransactionStatement::None;
  const char* text = sqlite3_sql(statement);
  if (text == nullptr) return TransactionStatement::None;
  const char* end = text + std::strlen(text);
  const char* word = skipBlankSql(text, end);
  const char* after = wordEnd(word, end);
  size_t length = static_cast<size_t>(after - word);
  if (sameWord(word, length, "SAVEPOINT") || sameWord(word, length, "RELEASE")) return TransactionStatement::Savepoint;
  if (sameWord(word, length, "ROLLBACK")) {
    // ROLLBACK [TRANSACTION] TO [SAVEPOINT] name
    const char* next = skipBlankSql(after, end);
    const char* nextEnd = wordEnd(next, end);
    // In `ROLLBACK TRANSACTION TO a` the optional word is stepped over, so `TO` is tested next and
    // gives Savepoint. A plain `ROLLBACK` leaves an empty word here, which matches neither test
    // and gives Boundary.
    if (sameWord(next, static_cast<size_t>(nextEnd - next), "TRANSACTION")) {
      next = skipBlankSql(nextEnd, end);
      nextEnd = wordEnd(next, end);
    }
    if (sameWord(next, static_cast<size_t>(nextEnd - next), "TO")) return TransactionStatement::Savepoint;
    return TransactionStatement::Boundary;
  }
  for (const char* keyword : {"BEGIN", "COMMIT", "END"}) {
    if (sameWord(word, length, keyword)) return TransactionStatement::Boundary;
  }
  return TransactionStatement::None;
}

bool changesRowsOnly(sqlite3_stmt* statement) {
  if (statement == nullptr || sqlite3_stmt_isexplain(statement) != 0 || sqlite3_stmt_readonly(statement) != 0) {
    return false;
  }
  const char* text = sqlite3_sql(statement);
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  const char* word = skipBlankSql(text, end);
  size_t length = static_cast<size_t>(wordEnd(word, end) - word);
  // WITH may also begin a SELECT, but the read-only test above has already turned that away.
  for (const char* keyword : {"INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"}) {
    if (sameWord(word, length, keyword)) return true;
  }
  return false;
}

}  // namespace tarnwick
