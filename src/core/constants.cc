// Exported constants, one table per group in the order they appear on the module.
// Every entry names SQLite's constant, so its value is the one in sqlite3.h.
#include "core/constants.h"
#include "core/errors.h"

#include <vector>

namespace tarnwick {
namespace {

// These are bits to be combined with OR: OPEN_READWRITE (2) and OPEN_CREATE (4) together give 6.
// The table stays out of kGroupsAfterVersion because its entries come before the library
// identification.
const NamedConstant kOpenFlags[] = {
    TARNWICK_NAMED(OPEN_READONLY), TARNWICK_NAMED(OPEN_READWRITE), TARNWICK_NAMED(OPEN_CREATE),
    TARNWICK_NAMED(OPEN_FULLMUTEX), TARNWICK_NAMED(OPEN_URI), TARNWICK_NAMED(OPEN_SHAREDCACHE),
    TARNWICK_NAMED(OPEN_PRIVATECACHE), TARNWICK_NAMED(OPEN_NOMUTEX), TARNWICK_NAMED(OPEN_MEMORY),
    TARNWICK_NAMED(OPEN_EXRESCODE),
};

// The numbers identify limits and are not limits themselves: LIMIT_LENGTH is 0, the category to
// ask about, not a length of zero.
const NamedConstant kLimits[] = {
    TARNWICK_NAMED(LIMIT_LENGTH), TARNWICK_NAMED(LIMIT_SQL_LENGTH),
    TARNWICK_NAMED(LIMIT_COLUMN), TARNWICK_NAMED(LIMIT_EXPR_DEPTH),
    TARNWICK_NAMED(LIMIT_COMPOUND_SELECT), TARNWICK_NAMED(LIMIT_VDBE_OP),
    TARNWICK_NAMED(LIMIT_FUNCTION_ARG), TARNWICK_NAMED(LIMIT_ATTACHED),
    TARNWICK_NAMED(LIMIT_LIKE_PATTERN_LENGTH), TARNWICK_NAMED(LIMIT_VARIABLE_NUMBER),
    TARNWICK_NAMED(LIMIT_TRIGGER_DEPTH), TARNWICK_NAMED(LIMIT_WORKER_THREADS),
};

// The names lose their prefix and share one object with every other group, so a name as plain as
// DELETE or READ can be used only once across all tables.
const NamedConstant kAuthorizerActions[] = {
    TARNWICK_NAMED(CREATE_INDEX), TARNWICK_NAMED(CREATE_TABLE), TARNWICK_NAMED(CREATE_TEMP_INDEX),
    TARNWICK_NAMED(CREATE_TEMP_TABLE), TARNWICK_NAMED(CREATE_TEMP_TRIGGER), TARNWICK_NAMED(CREATE_TEMP_VIEW),
    TARNWICK_NAMED(CREATE_TRIGGER), TARNWICK_NAMED(CREATE_VIEW), TARNWICK_NAMED(DELETE),
    TARNWICK_NAMED(DROP_INDEX), TARNWICK_NAMED(DROP_TABLE), TARNWICK_NAMED(DROP_TEMP_INDEX),
    TARNWICK_NAMED(DROP_TEMP_TABLE), TARNWICK_NAMED(DROP_TEMP_TRIGGER), TARNWICK_NAMED(DROP_TEMP_VIEW),
    TARNWICK_NAMED(DROP_TRIGGER), TARNWICK_NAMED(DROP_VIEW), TARNWICK_NAMED(INSERT),
    TARNWICK_NAMED(PRAGMA), TARNWICK_NAMED(READ), TARNWICK_NAMED(SELECT),
    TARNWICK_NAMED(TRANSACTION), TARNWICK_NAMED(UPDATE), TARNWICK_NAMED(ATTACH),
    TARNWICK_NAMED(DETACH), TARNWICK_NAMED(ALTER_TABLE), TARNWICK_NAMED(REINDEX),
    TARNWICK_NAMED(ANALYZE), TARNWICK_NAMED(CREATE_VTABLE), TARNWICK_NAMED(DROP_VTABLE),
    TARNWICK_NAMED(FUNCTION), TARNWICK_NAMED(SAVEPOINT), TARNWICK_NAMED(RECURSIVE),
};

// SQLITE_OK, the third answer an authorizer may give, is a result code and so is not listed here.
// DENY (1) and IGNORE (2) equal the result codes ERROR and INTERNAL; only the place of use tells
// them apart.
const NamedConstant kAuthorizerDecisions[] = {
    TARNWICK_NAMED(DENY), TARNWICK_NAMED(IGNORE),
};

const NamedConstant kStatementCounters[] = {
    TARNWICK_NAMED(STMTSTATUS_FULLSCAN_STEP), TARNWICK_NAMED(STMTSTATUS_SORT),
    TARNWICK_NAMED(STMTSTATUS_AUTOINDEX), TARNWICK_NAMED(STMTSTATUS_VM_STEP),
    TARNWICK_NAMED(STMTSTATUS_REPREPARE), TARNWICK_NAMED(STMTSTATUS_RUN),
    TARNWICK_NAMED(STMTSTATUS_FILTER_MISS), TARNWICK_NAMED(STMTSTATUS_FILTER_HIT),
};

const NamedConstant kConnectionOptions[] = {
    TARNWICK_NAMED(DBCONFIG_ENABLE_FKEY), TARNWICK_NAMED(DBCONFIG_ENABLE_TRIGGER),
    TARNWICK_NAMED(DBCONFIG_ENABLE_VIEW), TARNWICK_NAMED(DBCONFIG_ENABLE_LOAD_EXTENSION),
    TARNWICK_NAMED(DBCONFIG_DEFENSIVE), TARNWICK_NAMED(DBCONFIG_WRITABLE_SCHEMA),
    TARNWICK_NAMED(DBCONFIG_TRUSTED_SCHEMA),
};

// Modes exclude each other and must not be combined like flags: FULL (1) OR RESTART (2) would give
// 3, which is TRUNCATE.
const NamedConstant kCheckpointModes[] = {
    TARNWICK_NAMED(CHECKPOINT_PASSIVE), TARNWICK_NAMED(CHECKPOINT_FULL),
    TARNWICK_NAMED(CHECKPOINT_RESTART), TARNWICK_NAMED(CHECKPOINT_TRUNCATE),
};

const NamedConstant kChangesetDecisions[] = {
    TARNWICK_NAMED(CHANGESET_OMIT), TARNWICK_NAMED(CHANGESET_REPLACE), TARNWICK_NAMED(CHANGESET_ABORT),
};

// A conflict handler receives one of these and answers with one of the decisions above. The two
// ranges overlap: CHANGESET_DATA and CHANGESET_REPLACE are both 1.
const NamedConstant kChangesetConflicts[] = {
    TARNWICK_NAMED(CHANGESET_DATA), TARNWICK_NAMED(CHANGESET_NOTFOUND),
    TARNWICK_NAMED(CHANGESET_CONFLICT), TARNWICK_NAMED(CHANGESET_CONSTRAINT),
    TARNWICK_NAMED(CHANGESET_FOREIGN_KEY),
};

// The length is taken from the array's type, so it is known at compile time and the static_assert
// below can add it up. A pointer does not compile here, instead of giving a wrong count.
template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N]) {
  return N;
}

// A borrowed view of a table. addNumbers reads exactly `count` entries, so the count must not
// exceed the table's length.
struct ConstantGroup {
  const NamedConstant* table;
  size_t count;
};

// The number groups after the library identification, in export order.
const ConstantGroup kGroupsAfterVersion[] = {
    {kPrimaryResultCodes, 27},
    {kExtendedResultCodes, 76},
    {kLimits, countOf(kLimits)},
    {kAuthorizerActions, countOf(kAuthorizerActions)},
    {kAuthorizerDecisions, countOf(kAuthorizerDecisions)},
    {kStatementCounters, countOf(kStatementCounters)},
    {kConnectionOptions, countOf(kConnectionOptions)},
    {kCheckpointModes, countOf(kCheckpointModes)},
    {kChangesetDecisions, countOf(kChangesetDecisions)},
    {kChangesetConflicts, countOf(kChangesetConflicts)},
};

// 10 open flags, 3 library identifiers, 27 + 76 result codes and the groups above.
static_assert(countOf(kOpenFlags) + 3 + 27 + 76 + countOf(kLimits) + countOf(kAuthorizerActions) +
                  countOf(kAuthorizerDecisions) + countOf(kStatementCounters) +
                  countOf(kConnectionOptions) + countOf(kCheckpointModes) +
                  countOf(kChangesetDecisions) + countOf(kChangesetConflicts) ==
              190);

// napi_writable is left out, so assigning to a constant fails (with a TypeError in strict mode),
// while napi_configurable still lets a script redefine or delete it.
constexpr napi_property_attributes kConstantAttributes =
    static_cast<napi_property_attributes>(napi_enumerable | napi_configurable);

// Appends one descriptor per entry and defines nothing yet. The descriptor keeps the name's
// pointer, not a copy, so the names must live until napi_define_properties has run.
void addNumbers(Napi::Env env, std::vector<napi_property_descriptor>& out,
                const NamedConstant* table, size_t count) {
  for (size_t i = 0; i < count; i++) {
    napi_value number = nullptr;
    if (napi_create_double(env, table[i].value, &number) != napi_ok) {
      napiCallFailed(env);
      number = nullptr;  // defined as undefined; the others still go on
    }
    // The value is the sixth field, after utf8name, name, method, getter and setter; with those
    // last three null, it becomes a plain data property.
    out.push_back({table[i].name, nullptr, nullptr, nullptr, nullptr, number,
                   kConstantAttributes, nullptr});
  }
}

// The text must end with a null byte, because its length is measured by NAPI_AUTO_LENGTH. It is
// copied into the JavaScript string, whereas `name` is kept as a pointer.
void addString(Napi::Env env, std::vector<napi_property_descriptor>& out, const char* name,
               const char* text) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value) != napi_ok) {
    napiCallFailed(env);
    value = nullptr;
  }
  out.push_back({name, nullptr, nullptr, nullptr, nullptr, value, kConstantAttributes, nullptr});
}

}  // namespace

// The order of the calls is the order in which a script enumerates the constants: open flags take
// positions 0 to 9, VERSION 10, SOURCE_ID 11, VERSION_NUMBER 12, the primary result codes 13 to
// 39, and so on.
void defineConstants(Napi::Env env, Napi::Object exports) {
  std::vector<napi_property_descriptor> props;
  // Matches the total in the static_assert, so the vector does not grow while it is filled.
  props.reserve(190);
  addNumbers(env, props, kOpenFlags, countOf(kOpenFlags));
  addString(env, props, "VERSION", SQLITE_VERSION);
  addString(env, props, "SOURCE_ID", SQLITE_SOURCE_ID);
  const NamedConstant versionNumber = TARNWICK_NAMED(VERSION_NUMBER);
  addNumbers(env, props, &versionNumber, 1);
  for (const ConstantGroup& group : kGroupsAfterVersion) addNumbers(env, props, group.table, group.count);
  if (napi_define_properties(env, exports, props.size(), props.data()) != napi_ok) {
    napiCallFailed(env);
  }
}

}  // namespace tarnwick
