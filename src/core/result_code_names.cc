// Result-code names: the extended codes with names of their own (the same table
// the module exports as constants) and the primary codes. Pure C++, no Node-API.
#include "core/result_code_names.h"

namespace tarnwick {

// Each value holds its primary code in the low 8 bits and a sequence number above them:
// CONSTRAINT_UNIQUE is 2067 = 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT. Names omit the "SQLITE_"
// prefix, which resultCodeName puts back.
const NamedConstant kExtendedResultCodes[] = {
    {"ERROR_MISSING_COLLSEQ", 257}, {"ERROR_RETRY", 513},  {"ERROR_SNAPSHOT", 769},
    {"ERROR_RESERVESIZE", 1025},    {"ERROR_KEY", 1281},   {"ERROR_UNABLE", 1537},
    {"IOERR_READ", 266},            {"IOERR_SHORT_READ", 522}, {"IOERR_WRITE", 778},
    {"IOERR_FSYNC", 1034},          {"IOERR_DIR_FSYNC", 1290}, {"IOERR_TRUNCATE", 1546},
    {"IOERR_FSTAT", 1802},          {"IOERR_UNLOCK", 2058},    {"IOERR_RDLOCK", 2314},
    {"IOERR_DELETE", 2570},         {"IOERR_BLOCKED", 2826},   {"IOERR_NOMEM", 3082},
    {"IOERR_ACCESS", 3338},         {"IOERR_CHECKRESERVEDLOCK", 3594}, {"IOERR_LOCK", 3850},
    {"IOERR_CLOSE", 4106},          {"IOERR_DIR_CLOSE", 4362}, {"IOERR_SHMOPEN", 4618},
    {"IOERR_SHMSIZE", 4874},        {"IOERR_SHMLOCK", 5130},   {"IOERR_SHMMAP", 5386},
    {"IOERR_SEEK", 5642},           {"IOERR_DELETE_NOENT", 5898}, {"IOERR_MMAP", 6154},
    {"IOERR_GETTEMPPATH", 6410},    {"IOERR_CONVPATH", 6666},  {"IOERR_VNODE", 6922},
    {"IOERR_AUTH", 7178},           {"IOERR_BEGIN_ATOMIC", 7434}, {"IOERR_COMMIT_ATOMIC", 7690},
    {"IOERR_ROLLBACK_ATOMIC", 7946}, {"IOERR_DATA", 8202},     {"IOERR_CORRUPTFS", 8458},
    {"IOERR_IN_PAGE", 8714},        {"IOERR_BADKEY", 8970},    {"IOERR_CODEC", 9226},
    {"LOCKED_SHAREDCACHE", 262},    {"LOCKED_VTAB", 518},      {"BUSY_RECOVERY", 261},
    {"BUSY_SNAPSHOT", 517},         {"BUSY_TIMEOUT", 773},     {"CANTOPEN_NOTEMPDIR", 270},
    {"CANTOPEN_ISDIR", 526},        {"CANTOPEN_FULLPATH", 782}, {"CANTOPEN_CONVPATH", 1038},
    {"CANTOPEN_DIRTYWAL", 1294},    {"CANTOPEN_SYMLINK", 1550}, {"CORRUPT_VTAB", 267},
    {"CORRUPT_SEQUENCE", 523},      {"CORRUPT_INDEX", 779},    {"READONLY_RECOVERY", 264},
    {"READONLY_CANTLOCK", 520},     {"READONLY_ROLLBACK", 776}, {"READONLY_DBMOVED", 1032},
    {"READONLY_CANTINIT", 1288},    {"READONLY_DIRECTORY", 1544}, {"ABORT_ROLLBACK", 516},
    {"CONSTRAINT_CHECK", 275},      {"CONSTRAINT_COMMITHOOK", 531}, {"CONSTRAINT_FOREIGNKEY", 787},
    {"CONSTRAINT_FUNCTION", 1043},  {"CONSTRAINT_NOTNULL", 1299}, {"CONSTRAINT_PRIMARYKEY", 1555},
    {"CONSTRAINT_TRIGGER", 1811},   {"CONSTRAINT_UNIQUE", 2067}, {"CONSTRAINT_VTAB", 2323},
    {"CONSTRAINT_ROWID", 2579},     {"CONSTRAINT_PINNED", 2835}, {"CONSTRAINT_DATATYPE", 3091},
    {"AUTH_USER", 279},
};
// The count is computed here because the header declares the array without a bound, so other files
// cannot apply sizeof to it.
const size_t kExtendedResultCodeCount = sizeof(kExtendedResultCodes) / sizeof(kExtendedResultCodes[0]);
// Adding or removing an entry stops the build until this number is changed too, which keeps the
// table in step with the documented count.
static_assert(sizeof(kExtendedResultCodes) / sizeof(kExtendedResultCodes[0]) == 76);

namespace {

// Expects a code already reduced to its low 8 bits; null tells the caller that it has no name
// here.
const char* primaryCodeName(int low) {
  // The position is the code itself, so the order must not change: index 5 is SQLITE_BUSY and
  // index 19 is SQLITE_CONSTRAINT.
  static const char* const kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",   "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",    "SQLITE_NOTADB",
  };
  // The upper bound is the last index of the 27 names and must move with the array. Values from 27
  // to 99 and above 101 fall through to null.
  if (low >= 0 && low <= 26) return kNames[low];
  if (low == 100) return "SQLITE_ROW";
  if (low == 101) return "SQLITE_DONE";
  return nullptr;
}

}  // namespace

std::string resultCodeName(int code) {
  // The exact match has to come before the masking below, which would turn 2067 into plain
  // SQLITE_CONSTRAINT. Scanning the whole table is a short loop of 76 integer comparisons.
  for (size_t i = 0; i < kExtendedResultCodeCount; i++) {
    if (kExtendedResultCodes[i].value == code) {
      return std::string("SQLITE_") + kExtendedResultCodes[i].name;
    }
  }
  // An extended code absent from the table still gets its family name: 3347 & 0xff is 19, giving
  // SQLITE_CONSTRAINT. A plain primary code passes through the mask unchanged.
  if (const char* primary = primaryCodeName(code & 0xff)) return primary;
  // The full code is printed, not the masked one: 283 masks to 27, which has no name, and gives
  // "SQLITE_UNKNOWN(283)".
  return "SQLITE_UNKNOWN(" + std::to_string(code) + ")";
}

}  // namespace tarnwick
