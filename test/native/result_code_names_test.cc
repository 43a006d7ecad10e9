// Result-code naming: exact extended names, fallback to the primary name, and the
// unknown form for codes SQLite does not name.
#include "core/result_code_names.h"

#include <gtest/gtest.h>

namespace {

// Checks resultCodeName from two sides: hand-picked codes against literal names, then a sweep over
// the exported code tables. The low byte of an extended code is its primary code, which supplies
// the fallback name.
struct Case {
  int code;
  const char* name;
};

TEST(ResultCodeName, NamesEveryKindOfCode) {
  // 256 has low byte 0 and so reads as SQLITE_OK. 283 is 256 + 27, and as 27 has no name either,
  // the unknown form shows the full number.
  const Case cases[] = {
      {0, "SQLITE_OK"},
      {1, "SQLITE_ERROR"},
      {26, "SQLITE_NOTADB"},
      {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},
      {2067, "SQLITE_CONSTRAINT_UNIQUE"},
      {5898, "SQLITE_IOERR_DELETE_NOENT"},
      {3594, "SQLITE_IOERR_CHECKRESERVEDLOCK"},
      {279, "SQLITE_AUTH_USER"},
      {256, "SQLITE_OK"},        // extended code without a name of its own
      {9482, "SQLITE_IOERR"},    // 37 * 256 + 10
      {27, "SQLITE_UNKNOWN(27)"},
      {28, "SQLITE_UNKNOWN(28)"},
      {283, "SQLITE_UNKNOWN(283)"},
      {-1, "SQLITE_UNKNOWN(-1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tarnwick::resultCodeName(c.code), c.name) << c.code;
}

TEST(ResultCodeName, EveryExportedCodeHasItsOwnName) {
  ASSERT_EQ(tarnwick::kPrimaryResultCodeCount, 27u);
  ASSERT_EQ(tarnwick::kExtendedResultCodeCount, 76u);
  for (size_t i = 0; i < tarnwick::kPrimaryResultCodeCount; i++) {
    const auto& entry = tarnwick::kPrimaryResultCodes[i];
    // Entry i must hold code i, so this table covers 0 to 26; 100 and 101 are checked by the cases
    // above.
    EXPECT_EQ(entry.value, static_cast<int>(i));
    EXPECT_EQ(tarnwick::resultCodeName(entry.value), std::string("SQLITE_") + entry.name);
  }
  for (size_t i = 0; i < tarnwick::kExtendedResultCodeCount; i++) {
    const auto& entry = tarnwick::kExtendedResultCodes[i];
    // An extended code that fell back to its primary name would fail here.
    EXPECT_EQ(tarnwick::resultCodeName(entry.value), std::string("SQLITE_") + entry.name);
  }
}

}  // namespace
