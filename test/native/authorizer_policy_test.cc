// The declarative policy: first matching rule wins, exact-byte match fields, the
// default, and the questions the native authorizer asks beyond a verdict (which
// tables ANALYZE must skip, whether some read is restricted, which tables may not
// be renamed).
#include "callbacks/authorizer_policy.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using tarnwick::AuthorizerPolicy;
using tarnwick::AuthorizerRule;

// A match field: null for a wildcard, else the exact text.
AuthorizerRule rule(int action, int verdict, const char* arg1 = nullptr, const char* arg2 = nullptr,
                    const char* database = nullptr, const char* trigger = nullptr) {
  AuthorizerRule r;
  r.action = action;
  r.verdict = verdict;
  // These four texts fill r.fields by index, and decide() takes its arguments in the same order. A
  // rule for "main" therefore sits in field 2 and is compared with the third argument.
  const std::array<const char*, 4> texts = {arg1, arg2, database, trigger};
  for (size_t i = 0; i < texts.size(); i++) {
    // Only a null pointer makes a wildcard. An empty string would be stored as exact text.
    r.fields[i].wildcard = texts[i] == nullptr;
    if (texts[i] != nullptr) r.fields[i].text = texts[i];
  }
  return r;
}

// Rule order carries meaning because the first match decides. The list is copied as written, and
// fallback applies when no rule in it matches.
AuthorizerPolicy policy(int fallback, std::initializer_list<AuthorizerRule> rules) {
  AuthorizerPolicy p;
  p.defaultDecision = fallback;
  p.rules = rules;
  return p;
}

TEST(AuthorizerPolicy, FirstMatchingRuleWinsElseTheDefault) {
  // The rules go from narrow to wide, so order alone settles the overlaps. A read of secret.pin
  // matches the first three rules and gets DENY from the first. A read of other.pin fails the
  // first on its table and gets IGNORE from the second.
  AuthorizerPolicy p = policy(SQLITE_DENY, {rule(SQLITE_READ, SQLITE_DENY, "secret"),
                                            rule(SQLITE_READ, SQLITE_IGNORE, nullptr, "pin"),
                                            rule(SQLITE_READ, SQLITE_OK), rule(-1, SQLITE_IGNORE, "t")});
  struct Case {
    int action;
    std::array<const char*, 4> arguments;
    int verdict;
  } cases[] = {
      {SQLITE_READ, {"secret", "pin", "main", nullptr}, SQLITE_DENY},
      {SQLITE_READ, {"other", "pin", "main", nullptr}, SQLITE_IGNORE},
      {SQLITE_READ, {"other", "x", "main", nullptr}, SQLITE_OK},
      {SQLITE_INSERT, {"t", nullptr, "main", nullptr}, SQLITE_IGNORE},  // action -1 matches all
      {SQLITE_INSERT, {"u", nullptr, "main", nullptr}, SQLITE_DENY},    // the default
      {SQLITE_SELECT, {nullptr, nullptr, nullptr, nullptr}, SQLITE_DENY},
  };
  for (const Case& c : cases) {
    // The SELECT row has a null first argument, which GoogleTest prints as "(null)" if the check
    // fails.
    EXPECT_EQ(p.decide(c.action, c.arguments), c.verdict) << c.action << " " << c.arguments[0];
  }
}

TEST(AuthorizerPolicy, MatchFieldsAreExactBytesAndNeverMatchAnAbsentArgument) {
  AuthorizerPolicy p = policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, nullptr, nullptr, "main")});
  EXPECT_EQ(p.decide(SQLITE_READ, {"t", "x", "main", nullptr}), SQLITE_DENY);
  // Each of these differs from "main" by case, length, a trailing space or the whole word, so the
  // rule is passed over and the OK default answers.
  for (const char* database : {"MAIN", "mai", "main ", "temp"}) {
    EXPECT_EQ(p.decide(SQLITE_READ, {"t", "x", database, nullptr}), SQLITE_OK) << database;
  }
  // The field that names a database does not match a null argument, unlike a wildcard, which
  // ignores the argument.
  EXPECT_EQ(p.decide(SQLITE_READ, {"t", "x", nullptr, nullptr}), SQLITE_OK);
  // A text with a NUL byte never equals SQLite's NUL-terminated argument.
  AuthorizerPolicy nul = policy(SQLITE_OK, {});
  AuthorizerRule r = rule(SQLITE_READ, SQLITE_DENY, "t");
  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // at the NUL, equal "t" and match. For the same reason the text is set here and not passed
  // through rule(), which takes a C string.
  r.fields[0].text = std::string("t\0x", 3);
  nul.rules.push_back(r);
  EXPECT_EQ(nul.decide(SQLITE_READ, {"t", "x", "main", nullptr}), SQLITE_OK);
}

TEST(AuthorizerPolicy, RestrictsReadsOfATable) {
  // A rule allowing one column does not decide the others.
  AuthorizerPolicy columns = policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_OK, "s", "id"),
                                                rule(SQLITE_READ, SQLITE_DENY, "s")});
  // Reading s.id is allowed by the first rule, but the other columns of s fall to the second and
  // are denied, so the table counts as restricted. Table t matches neither rule and gets the OK
  // default.
  EXPECT_TRUE(columns.restrictsReads("s", "main"));
  EXPECT_FALSE(columns.restrictsReads("t", "main"));
  // A rule that only applies inside a trigger never decides a direct read.
  AuthorizerPolicy trigger = policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, "s", nullptr, nullptr, "tr")});
  EXPECT_FALSE(trigger.restrictsReads("s", "main"));
  // With no rules the default decides, and IGNORE restricts a read just as DENY does. In the next
  // line the rule that allows every read is reached first, so the same default no longer matters.
  EXPECT_TRUE(policy(SQLITE_IGNORE, {}).restrictsReads("s", "main"));
  EXPECT_FALSE(policy(SQLITE_IGNORE, {rule(SQLITE_READ, SQLITE_OK)}).restrictsReads("s", "main"));
}

TEST(AuthorizerPolicy, RestrictsSomeRead) {
  // A rule for another action says nothing about reads, while the rule with action -1 two lines
  // down covers them too.
  EXPECT_FALSE(policy(SQLITE_OK, {rule(SQLITE_INSERT, SQLITE_DENY, "s")}).restrictsSomeRead());
  EXPECT_TRUE(policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_IGNORE, "s", "pin")}).restrictsSomeRead());
  EXPECT_TRUE(policy(SQLITE_OK, {rule(-1, SQLITE_DENY, "s")}).restrictsSomeRead());
  EXPECT_TRUE(policy(SQLITE_DENY, {}).restrictsSomeRead());
  // An allow-all rule for reads hides what follows it, the default too.
  EXPECT_FALSE(policy(SQLITE_DENY, {rule(-1, SQLITE_OK), rule(SQLITE_READ, SQLITE_DENY)}).restrictsSomeRead());
  // Allowing reads of one table leaves the other tables to the DENY default, so some read is still
  // restricted.
  EXPECT_TRUE(policy(SQLITE_DENY, {rule(SQLITE_READ, SQLITE_OK, "pub")}).restrictsSomeRead());
}

// A table is guarded when a rule on row access can tell its name, or one of its column names, from
// others. Grants count as well as denials: under a DENY default a rule allowing "pub" guards s
// too, since s would gain access by taking that name. Under an OK default the same rule gives
// nothing extra, and s stays free.
TEST(AuthorizerPolicy, GuardsTheNamesOfTablesAndColumnsItNames) {
  struct Case {
    const char* what;
    AuthorizerPolicy p;
    const char* table;
    bool guarded;
  } cases[] = {
      {"read denied by name", policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, "s")}), "s", true},
      {"another table", policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, "s")}), "t", false},
      {"insert denied by name", policy(SQLITE_OK, {rule(SQLITE_INSERT, SQLITE_DENY, "s")}), "s", true},
      {"any action by name", policy(SQLITE_OK, {rule(-1, SQLITE_IGNORE, "s")}), "s", true},
      {"a granted name", policy(SQLITE_DENY, {rule(SQLITE_READ, SQLITE_OK, "s")}), "s", true},
      {"a name granted more than others get", policy(SQLITE_DENY, {rule(SQLITE_READ, SQLITE_OK, "pub")}), "s", true},
      {"a name granted what all get", policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_OK, "pub")}), "s", false},
      {"a column of every table", policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, nullptr, "pin")}), "s", true},
      {"a column's update", policy(SQLITE_OK, {rule(SQLITE_UPDATE, SQLITE_DENY, nullptr, "pin")}), "s", true},
      {"no table named", policy(SQLITE_DENY, {rule(SQLITE_READ, SQLITE_DENY)}), "s", false},
      {"not a row action", policy(SQLITE_OK, {rule(SQLITE_DROP_TABLE, SQLITE_DENY, "s")}), "s", false},
      {"another database", policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, "s", nullptr, "aux")}), "s", false},
      {"a column of another database",
       policy(SQLITE_OK, {rule(SQLITE_READ, SQLITE_DENY, nullptr, "pin", "aux")}), "s", false},
  };
  // The database asked about is "main" in every row, so the rules limited to "aux" do not apply
  // and guard nothing.
  for (const Case& c : cases) EXPECT_EQ(c.p.guardsTableName(c.table, "main"), c.guarded) << c.what;
}

}  // namespace
