// Exported constants, one table per group in the order they appear on the module.
#include "core/constants.h"
#include "core/result_code_names.h"

#include <vector>

namespace tarnwick {
namespace {

const NamedConstant kOpenFlags[] = {
    {"OPEN_READONLY", 1},         {"OPEN_READWRITE", 2},     {"OPEN_CREATE", 4},
    {"OPEN_FULLMUTEX", 65536},    {"OPEN_URI", 64},          {"OPEN_SHAREDCACHE", 131072},
    {"OPEN_PRIVATECACHE", 262144}, {"OPEN_NOMUTEX", 32768},  {"OPEN_MEMORY", 128},
    {"OPEN_EXRESCODE", 33554432},
};

const NamedConstant kPrimaryResultCodes[] = {
    {"OK", 0},         {"ERROR", 1},      {"INTERNAL", 2}, {"PERM", 3},     {"ABORT", 4},
    {"BUSY", 5},       {"LOCKED", 6},     {"NOMEM", 7},    {"READONLY", 8}, {"INTERRUPT", 9},
    {"IOERR", 10},     {"CORRUPT", 11},   {"NOTFOUND", 12}, {"FULL", 13},   {"CANTOPEN", 14},
    {"PROTOCOL", 15},  {"EMPTY", 16},     {"SCHEMA", 17},  {"TOOBIG", 18},  {"CONSTRAINT", 19},
    {"MISMATCH", 20},  {"MISUSE", 21},    {"NOLFS", 22},   {"AUTH", 23},    {"FORMAT", 24},
    {"RANGE", 25},     {"NOTADB", 26},
};

const NamedConstant kLimits[] = {
    {"LIMIT_LENGTH", 0},          {"LIMIT_SQL_LENGTH", 1},        {"LIMIT_COLUMN", 2},
    {"LIMIT_EXPR_DEPTH", 3},      {"LIMIT_COMPOUND_SELECT", 4},   {"LIMIT_VDBE_OP", 5},
    {"LIMIT_FUNCTION_ARG", 6},    {"LIMIT_ATTACHED", 7},          {"LIMIT_LIKE_PATTERN_LENGTH", 8},
    {"LIMIT_VARIABLE_NUMBER", 9}, {"LIMIT_TRIGGER_DEPTH", 10},    {"LIMIT_WORKER_THREADS", 11},
};

const NamedConstant kAuthorizerActions[] = {
    {"CREATE_INDEX", 1},       {"CREATE_TABLE", 2},       {"CREATE_TEMP_INDEX", 3},
    {"CREATE_TEMP_TABLE", 4},  {"CREATE_TEMP_TRIGGER", 5}, {"CREATE_TEMP_VIEW", 6},
    {"CREATE_TRIGGER", 7},     {"CREATE_VIEW", 8},        {"DELETE", 9},
    {"DROP_INDEX", 10},        {"DROP_TABLE", 11},        {"DROP_TEMP_INDEX", 12},
    {"DROP_TEMP_TABLE", 13},   {"DROP_TEMP_TRIGGER", 14}, {"DROP_TEMP_VIEW", 15},
    {"DROP_TRIGGER", 16},      {"DROP_VIEW", 17},         {"INSERT", 18},
    {"PRAGMA", 19},            {"READ", 20},              {"SELECT", 21},
    {"TRANSACTION", 22},       {"UPDATE", 23},            {"ATTACH", 24},
    {"DETACH", 25},            {"ALTER_TABLE", 26},       {"REINDEX", 27},
    {"ANALYZE", 28},           {"CREATE_VTABLE", 29},     {"DROP_VTABLE", 30},
    {"FUNCTION", 31},          {"SAVEPOINT", 32},         {"RECURSIVE", 33},
};

const NamedConstant kAuthorizerDecisions[] = {{"DENY", 1}, {"IGNORE", 2}};

const NamedConstant kStatementCounters[] = {
    {"STMTSTATUS_FULLSCAN_STEP", 1}, {"STMTSTATUS_SORT", 2},        {"STMTSTATUS_AUTOINDEX", 3},
    {"STMTSTATUS_VM_STEP", 4},       {"STMTSTATUS_REPREPARE", 5},   {"STMTSTATUS_RUN", 6},
    {"STMTSTATUS_FILTER_MISS", 7},   {"STMTSTATUS_FILTER_HIT", 8},
};

const NamedConstant kConnectionOptions[] = {
    {"DBCONFIG_ENABLE_FKEY", 1002},    {"DBCONFIG_ENABLE_TRIGGER", 1003},
    {"DBCONFIG_ENABLE_VIEW", 1015},    {"DBCONFIG_ENABLE_LOAD_EXTENSION", 1005},
    {"DBCONFIG_DEFENSIVE", 1010},      {"DBCONFIG_WRITABLE_SCHEMA", 1011},
    {"DBCONFIG_TRUSTED_SCHEMA", 1017},
};

const NamedConstant kCheckpointModes[] = {
    {"CHECKPOINT_PASSIVE", 0}, {"CHECKPOINT_FULL", 1}, {"CHECKPOINT_RESTART", 2},
    {"CHECKPOINT_TRUNCATE", 3},
};

const NamedConstant kChangesetDecisions[] = {
    {"CHANGESET_OMIT", 0}, {"CHANGESET_REPLACE", 1}, {"CHANGESET_ABORT", 2}};

const NamedConstant kChangesetConflicts[] = {
    {"CHANGESET_DATA", 1},       {"CHANGESET_NOTFOUND", 2}, {"CHANGESET_CONFLICT", 3},
    {"CHANGESET_CONSTRAINT", 4}, {"CHANGESET_FOREIGN_KEY", 5},
};

template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N]) {
  return N;
}

static_assert(countOf(kOpenFlags) == 10);
static_assert(countOf(kPrimaryResultCodes) == 27);
static_assert(countOf(kLimits) == 12);
static_assert(countOf(kAuthorizerActions) == 33);
static_assert(countOf(kStatementCounters) == 8);
static_assert(countOf(kConnectionOptions) == 7);

constexpr napi_property_attributes kConstantAttributes =
    static_cast<napi_property_attributes>(napi_enumerable | napi_configurable);

void addNumbers(Napi::Env env, std::vector<napi_property_descriptor>& out,
                const NamedConstant* table, size_t count) {
  for (size_t i = 0; i < count; i++) {
    napi_value number = nullptr;
    if (napi_create_double(env, table[i].value, &number) != napi_ok) {
      Napi::Error::New(env).ThrowAsJavaScriptException();
      number = nullptr;  // defined as undefined; the others still go on
    }
    out.push_back({table[i].name, nullptr, nullptr, nullptr, nullptr, number,
                   kConstantAttributes, nullptr});
  }
}

void addString(Napi::Env env, std::vector<napi_property_descriptor>& out, const char* name,
               const char* text) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    value = nullptr;
  }
  out.push_back({name, nullptr, nullptr, nullptr, nullptr, value, kConstantAttributes, nullptr});
}

}  // namespace


void defineConstants(Napi::Env env, Napi::Object exports) {
  std::vector<napi_property_descriptor> props;
  props.reserve(190);
  addNumbers(env, props, kOpenFlags, countOf(kOpenFlags));
  addString(env, props, "VERSION", SQLITE_VERSION);
  addString(env, props, "SOURCE_ID", SQLITE_SOURCE_ID);
  {
    NamedConstant versionNumber{"VERSION_NUMBER", SQLITE_VERSION_NUMBER};
    addNumbers(env, props, &versionNumber, 1);
  }
  addNumbers(env, props, kPrimaryResultCodes, countOf(kPrimaryResultCodes));
  addNumbers(env, props, kExtendedResultCodes, kExtendedResultCodeCount);
  addNumbers(env, props, kLimits, countOf(kLimits));
  addNumbers(env, props, kAuthorizerActions, countOf(kAuthorizerActions));
  addNumbers(env, props, kAuthorizerDecisions, countOf(kAuthorizerDecisions));
  addNumbers(env, props, kStatementCounters, countOf(kStatementCounters));
  addNumbers(env, props, kConnectionOptions, countOf(kConnectionOptions));
  addNumbers(env, props, kCheckpointModes, countOf(kCheckpointModes));
  addNumbers(env, props, kChangesetDecisions, countOf(kChangesetDecisions));
  addNumbers(env, props, kChangesetConflicts, countOf(kChangesetConflicts));
  if (napi_define_properties(env, exports, props.size(), props.data()) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
  }
}

}  // namespace tarnwick
