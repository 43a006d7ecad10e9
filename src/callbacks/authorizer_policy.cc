#include "callbacks/authorizer_policy.h"

#include <cstring>

namespace tarnwick {

bool MatchField::matches(const char* argument) const {
  if (wildcard) return true;
  return argument != nullptr && std::strlen(argument) == text.size() &&
         std::memcmp(argument, text.data(), text.size()) == 0;
}

int AuthorizerPolicy::decide(int action, const std::array<const char*, 4>& arguments) const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && rule.action != action) continue;
    bool matched = true;
    for (size_t i = 0; matched && i < rule.fields.size(); i++) {
      matched = rule.fields[i].matches(arguments[i]);
    }
    if (matched) return rule.verdict;
  }
  return defaultDecision;
}

bool AuthorizerPolicy::restrictsReads(const char* table, const char* database) const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && rule.action != SQLITE_READ) continue;
    const MatchField& column = rule.fields[1];
    // A direct read passes no trigger or view name.
    if (!rule.fields[0].matches(table) || !rule.fields[2].matches(database) ||
        !rule.fields[3].wildcard) {
      continue;
    }
    if (rule.verdict != SQLITE_OK) return true;
    if (column.wildcard) return false;  // every column not decided before is readable
  }
  return defaultDecision != SQLITE_OK;
}

namespace {

// Actions on the rows of a table, whose first argument is the table's name.
bool isRowAction(int action) {
  return action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE ||
         action == SQLITE_DELETE;
}

constexpr int kRowActions[] = {SQLITE_READ, SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE};

}  // namespace

bool AuthorizerPolicy::restrictsSomeRead() const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && rule.action != SQLITE_READ) continue;
    if (rule.verdict != SQLITE_OK) return true;
    // Allows every read: no rule after it, nor the default, decides one.
    bool everyRead = true;
    for (const MatchField& field : rule.fields) everyRead = everyRead && field.wildcard;
    if (everyRead) return false;
  }
  return defaultDecision != SQLITE_OK;
}

bool AuthorizerPolicy::guardsTableName(const char* table, const char* database) const {
  for (const AuthorizerRule& rule : rules) {
    if (rule.action >= 0 && !isRowAction(rule.action)) continue;
    const MatchField& name = rule.fields[0];
    const MatchField& column = rule.fields[1];
    if (!rule.fields[2].matches(database)) continue;
    if (!name.wildcard) {
      if (name.matches(table)) return true;
      if (rule.verdict != SQLITE_OK) continue;
      // A grant by name: what would a table that no rule names get for it? The
      // null arguments match only wildcards, as a name no rule lists would.
      const char* columnName = column.wildcard ? nullptr : column.text.c_str();
      const char* trigger = rule.fields[3].wildcard ? nullptr : rule.fields[3].text.c_str();
      for (int action : kRowActions) {
        if (rule.action >= 0 && rule.action != action) continue;
        if (decide(action, {nullptr, columnName, database, trigger}) != SQLITE_OK) return true;
      }
    } else if (!column.wildcard && (rule.action < 0 || rule.action == SQLITE_READ ||
                                    rule.action == SQLITE_UPDATE)) {
      return true;
    }
  }
  return false;
}

}  // namespace tarnwick
