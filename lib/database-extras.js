'use strict';
// The friendly Database methods: each validates its options here, with messages that
// name the option, and hands positional arguments to one native underscore method
// (warnLongReads, to the long-read watch of lib/long-reads.js).
//
// Asynchronous methods take an optional trailing callback, as everywhere in the
// module, and return a Promise when there is none. The Promise path always gives the
// native half a callback, so a failure rejects the promise and is never also emitted
// as an "error" event. Misuse throws at once on both paths, before anything is queued.

const { types } = require('node:util');
const { setLongReadThreshold } = require('./long-reads.js');
const {
  invalidArgType, invalidArgValue, outOfRange, readBoolean, readFunction, readInteger, readOptionalString, readString, withCode,
} = require('./errors.js');

// SQLite's function and deserialize flags (sqlite3.h): the module does not export
// them as constants.
const SQLITE_DETERMINISTIC = 0x800;
const SQLITE_DIRECTONLY = 0x80000;
const SQLITE_INNOCUOUS = 0x200000;

const FUNCTION_FLAGS = [
  ['deterministic', SQLITE_DETERMINISTIC],
  ['directOnly', SQLITE_DIRECTONLY],
  ['innocuous', SQLITE_INNOCUOUS],
];

const SQLITE_DESERIALIZE_RESIZEABLE = 2;
const SQLITE_DESERIALIZE_READONLY = 4;

// Authorizer decisions, changeset decisions and checkpoint modes by their friendly
// names, filled from the module's constants when the methods are installed.
let AUTH_DECISIONS;
let CHANGESET_DECISIONS;
let CHECKPOINT_MODES;

const INT32_MAX = 2147483647;
// The default VM-instruction periods: a token is read with one atomic load, a
// callback costs a round trip to the JavaScript thread each time.
const TOKEN_PERIOD = 1000;
const CALLBACK_PERIOD = 100000;

// ---- validation -------------------------------------------------------------------

// Misuse is thrown at once, in Node's shapes (lib/errors.js): ERR_INVALID_ARG_TYPE
// for a missing or mistyped argument, ERR_INVALID_ARG_VALUE for a value of the right
// type that is not accepted, ERR_OUT_OF_RANGE for a number outside its range.

function isOptionsObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Reads an options object (undefined = {}), refusing keys it does not know: a
// misspelt option would otherwise be ignored without a word, which for an authorizer
// rule means a wildcard where a restriction was meant.
function readOptions(where, value, known, name = 'options') {
  if (value === undefined) return {};
  if (!isOptionsObject(value)) throw invalidArgType(where, name, 'of type object', value);
  for (const key of Object.keys(value)) {
    if (!known.includes(key)) {
      throw invalidArgValue(where, name, `has an unknown option '${key}' (known: ${known.join(', ')})`);
    }
  }
  return value;
}

// A name SQLite keeps as a C string: a function's, a table's, a column's.
function readName(where, name, value) {
  if (typeof value !== 'string') throw invalidArgType(where, name, 'of type string', value);
  if (value === '') throw invalidArgValue(where, name, 'must not be empty', value);
  if (value.includes('\0')) throw invalidArgValue(where, name, 'must not contain NUL characters', value);
  return value;
}

// A decision given as its constant or its lower-case name.
function readDecision(where, name, value, table) {
  if (typeof value === 'string' && Object.hasOwn(table, value)) return table[value];
  if (Number.isInteger(value) && Object.values(table).includes(value)) return value;
  if (typeof value !== 'string' && typeof value !== 'number') {
    throw invalidArgType(where, name, 'of type string or number', value);
  }
  const names = Object.keys(table).map((key) => `'${key}'`);
  throw invalidArgValue(where, name, `must be one of ${names.join(', ')} or its constant`, value);
}

// Argument count and flags of a function or aggregate; `declared` is the count the
// JavaScript function's own length suggests.
function readArity(where, options, declared) {
  if (options.varargs !== undefined && options.argumentCount !== undefined) {
    throw invalidArgValue(where, 'options', "cannot give both 'varargs' and 'argumentCount'");
  }
  let count = declared;
  if (readBoolean(where, 'options.varargs', options.varargs, false)) count = -1;
  if (options.argumentCount !== undefined) {
    count = readInteger(where, 'options.argumentCount', options.argumentCount, -1, 1000);
  }
  let flags = 0;
  for (const [key, bit] of FUNCTION_FLAGS) {
    if (readBoolean(where, `options.${key}`, options[key], false)) flags |= bit;
  }
  return { count, flags };
}

// Splits an optional trailing callback off the `count` optional arguments before it:
// f(a, b, cb), f(a, cb) and f(cb) all work. `offset` is the position of args[0] in
// the method's own argument list, for the module's "Argument N must be a function".
// Returns [args..., callback].
function takeCallback(args, count, offset) {
  const out = Array.from(args).slice(0, count + 1);
  for (let i = 0; i < count; i++) {
    if (typeof out[i] === 'function') {
      if (out.slice(i + 1).some((arg) => arg !== undefined)) {
        throw withCode(new TypeError('The callback must be the last argument'), 'ERR_INVALID_ARG_TYPE');
      }
      out[count] = out[i];
      out.fill(undefined, i, count);
      break;
    }
  }
  const callback = out[count];
  if (callback !== undefined && typeof callback !== 'function') {
    // The add-on's own message for a callback in the wrong place.
    throw withCode(new TypeError(`Argument ${count + offset} must be a function`), 'ERR_INVALID_ARG_TYPE');
  }
  return out;
}

// Runs `start(callback)` with the caller's callback, or with one that settles a
// Promise when there is none. `start` calls the native method synchronously, so
// misuse it reports is thrown here, before any Promise exists.
function callbackOrPromise(db, callback, start) {
  if (callback !== undefined) {
    start(callback);
    return db;
  }
  let settle;
  const promise = new Promise((resolve, reject) => {
    settle = (err, result) => (err ? reject(err) : resolve(result));
  });
  start(settle);
  return promise;
}

// ---- the methods --------------------------------------------------------------------

const FUNCTION_OPTIONS = ['varargs', 'argumentCount', 'deterministic', 'directOnly', 'innocuous'];

// db.function(name, [options], fn): a scalar SQL function implemented by fn.
function defineFunction(name, options, fn) {
  const where = 'db.function()';
  if (fn === undefined && typeof options === 'function') {
    fn = options;
    options = undefined;
  }
  readName(where, 'name', name);
  const opts = readOptions(where, options, FUNCTION_OPTIONS);
  readFunction(where, 'fn', fn);
  const { count, flags } = readArity(where, opts, fn.length);
  return this._registerFunction(name, count, flags, fn);
}

const AGGREGATE_OPTIONS = ['start', 'step', 'result', 'inverse', ...FUNCTION_OPTIONS];

// db.aggregate(name, { start, step, result?, inverse?, ... }): a reducer. With
// `inverse` it is also a window function.
function defineAggregate(name, options) {
  const where = 'db.aggregate()';
  readName(where, 'name', name);
  if (options === undefined) throw invalidArgType(where, 'options', "of type object (with at least 'step')", options);
  const opts = readOptions(where, options, AGGREGATE_OPTIONS);
  const step = readFunction(where, 'options.step', opts.step);
  let start = opts.start;
  if (typeof start !== 'function') {
    // A shared object would carry one group's state into the next.
    if (start !== null && (typeof start === 'object' || typeof start === 'symbol')) {
      throw invalidArgValue(where, 'options.start', 'must be a function or a primitive initial value ' +
        '(return objects from a start function, so that each group gets its own)', start);
    }
    const initial = start === undefined ? null : start;
    start = () => initial;
  }
  const result = opts.result === undefined ? (acc) => acc : readFunction(where, 'options.result', opts.result);
  const inverse = opts.inverse === undefined ? undefined : readFunction(where, 'options.inverse', opts.inverse);
  const { count, flags } = readArity(where, opts, Math.max(0, step.length - 1));
  if (inverse !== undefined && flags !== 0) {
    // SQLite's window registration here takes no flags: refuse rather than drop a
    // directOnly the caller relies on.
    throw invalidArgValue(where, 'options.inverse', "cannot be combined with 'deterministic', 'directOnly' or 'innocuous'");
  }
  return this._registerAggregate(name, count, flags, start, step, result, inverse);
}

// db.collation(name, compare): compare(a, b) returns a negative, zero or positive number.
function defineCollation(name, compare) {
  const where = 'db.collation()';
  readName(where, 'name', name);
  readFunction(where, 'compare', compare);
  return this._registerCollation(name, compare);
}

const TABLE_OPTIONS = ['columns', 'parameters', 'rows', 'directOnly', 'integers'];
const TABLE_INTEGER_MODES = { number: 0, bigint: 1, mixed: 2 };
// The plan of a scan records the given parameters as bits of one integer.
const MAX_TABLE_PARAMETERS = 32;
// A declared type as SQLite reads one: words, optionally a parenthesized size.
const DECLARED_TYPE = /^[A-Za-z_][A-Za-z0-9_]*(?: +[A-Za-z0-9_]+)*(?: *\( *[+-]?\d+(?: *, *[+-]?\d+)? *\))?$/;
// The names of the tables defined on each connection, in lower case: SQLite's module
// names ignore ASCII case, and a second definition is refused here, at once, instead
// of by an "error" event later.
const definedTables = new WeakMap();

// db.table(name, { columns, parameters?, rows, directOnly?, integers? }): a table
// whose rows the generator function `rows` yields, called with the parameters (a
// table-valued function: SELECT * FROM name(arg, ...)).
function defineTable(name, definition) {
  const where = 'db.table()';
  readName(where, 'name', name);
  if (definition === undefined) {
    throw invalidArgType(where, 'definition', "of type object (with 'columns' and 'rows')", definition);
  }
  const def = readOptions(where, definition, TABLE_OPTIONS, 'definition');
  const rows = readFunction(where, 'definition.rows', def.rows);
  if (!Array.isArray(def.columns)) throw invalidArgType(where, 'definition.columns', 'an instance of Array', def.columns);
  if (def.columns.length === 0) throw invalidArgValue(where, 'definition.columns', 'must not be empty', def.columns);
  const names = [];
  const types = [];
  def.columns.forEach((column, i) => {
    const what = `definition.columns[${i}]`;
    if (isOptionsObject(column)) {
      readOptions(where, column, ['name', 'type'], what);
      names.push(readName(where, `${what}.name`, column.name));
      const type = readOptionalString(where, `${what}.type`, column.type, '');
      if (type !== '' && !DECLARED_TYPE.test(type)) {
        throw invalidArgValue(where, `${what}.type`, "must be a declared type such as 'INTEGER' or 'VARCHAR(20)'", type);
      }
      types.push(type);
    } else {
      names.push(readName(where, what, column));
      types.push('');
    }
  });
  let parameters;
  if (def.parameters === undefined) {
    parameters = Array.from({ length: rows.length }, (_, i) => `$${i + 1}`);
  } else {
    if (!Array.isArray(def.parameters)) {
      throw invalidArgType(where, 'definition.parameters', 'an instance of Array', def.parameters);
    }
    parameters = def.parameters.map((parameter, i) => readName(where, `definition.parameters[${i}]`, parameter));
  }
  if (parameters.length > MAX_TABLE_PARAMETERS) {
    throw outOfRange(where, 'definition.parameters.length', `at most ${MAX_TABLE_PARAMETERS}`, parameters.length);
  }
  const seen = new Set();
  for (const column of [...names, ...parameters]) {
    const key = column.toLowerCase();
    if (seen.has(key)) {
      throw invalidArgValue(where, 'definition.columns', `must not use the column or parameter name '${column}' twice`);
    }
    seen.add(key);
  }
  const directOnly = readBoolean(where, 'definition.directOnly', def.directOnly, false);
  let integers = -1;
  if (def.integers !== undefined) {
    readString(where, 'definition.integers', def.integers);
    if (!Object.hasOwn(TABLE_INTEGER_MODES, def.integers)) {
      throw invalidArgValue(where, 'definition.integers', "must be 'number', 'bigint' or 'mixed'", def.integers);
    }
    integers = TABLE_INTEGER_MODES[def.integers];
  }
  let defined = definedTables.get(this);
  if (defined === undefined) definedTables.set(this, defined = new Set());
  if (defined.has(name.toLowerCase())) {
    throw invalidArgValue(where, 'name', 'must not name a table already defined on this connection', name);
  }
  // Any iterable will do: an array, a Set, an iterator of one's own.
  const open = function (...args) {
    const made = rows(...args);
    if (made !== null && typeof made === 'object' && typeof made.next !== 'function' &&
        typeof made[Symbol.iterator] === 'function') {
      return made[Symbol.iterator]();
    }
    return made;
  };
  this._registerTable(name, names, types, parameters, open, directOnly, integers);
  defined.add(name.toLowerCase());
  return this;
}

function removeFunction(name) {
  return this._removeFunction(readName('db.removeFunction()', 'name', name));
}

function removeCollation(name) {
  return this._removeCollation(readName('db.removeCollation()', 'name', name));
}

// db.progress(handler, { period }?): handler is a function (a truthy return cancels)
// or a cancellation token (an Int32Array; a non-zero element 0 cancels); null removes
// whichever is installed.
function progress(handler, options) {
  const where = 'db.progress()';
  if (handler === null || handler === undefined) {
    if (options !== undefined) {
      throw invalidArgValue(where, 'options', 'must be left out when removing the handler', options);
    }
    return this._progressCallback(null);
  }
  const isToken = types.isInt32Array(handler);
  if (!isToken && typeof handler !== 'function') {
    throw invalidArgType(where, 'handler', 'of type function or an instance of Int32Array (a cancellation token) or null', handler);
  }
  if (isToken && handler.length < 1) {
    throw invalidArgValue(where, 'handler', 'must have at least one element (a cancellation token)', handler);
  }
  const opts = readOptions(where, options, ['period']);
  const period = opts.period === undefined
    ? (isToken ? TOKEN_PERIOD : CALLBACK_PERIOD)
    : readInteger(where, 'options.period', opts.period, 1, INT32_MAX);
  return isToken ? this._progressFlag(handler, period) : this._progressCallback(period, handler);
}

const RULE_FIELDS = ['action', 'verdict', 'arg1', 'arg2', 'database', 'trigger'];

// db.authorizer({ default, rules } | null): a declarative policy evaluated natively.
function authorizer(policy) {
  const where = 'db.authorizer()';
  if (policy === null) return this._setAuthorizer(null);
  if (!isOptionsObject(policy)) throw invalidArgType(where, 'policy', 'of type object ({ default, rules }) or null', policy);
  readOptions(where, policy, ['default', 'rules'], 'policy');
  const fallback = readDecision(where, 'policy.default', policy.default, AUTH_DECISIONS);
  const rules = policy.rules === undefined ? [] : policy.rules;
  if (!Array.isArray(rules)) throw invalidArgType(where, 'policy.rules', 'an instance of Array', rules);
  const native = rules.map((rule, i) => {
    const at = `policy.rules[${i}]`;
    readOptions(where, rule, RULE_FIELDS, at);
    const action = rule.action === undefined ? -1 : readInteger(where, `${at}.action`, rule.action, -1, INT32_MAX);
    const verdict = readDecision(where, `${at}.verdict`, rule.verdict, AUTH_DECISIONS);
    const texts = RULE_FIELDS.slice(2).map((key) => {
      const text = rule[key];
      if (text === undefined || text === null) return null;
      return readString(where, `${at}.${key}`, text);
    });
    return [action, verdict, ...texts];
  });
  return this._setAuthorizer(fallback, native);
}

// db.attachGate(allowedPaths | true | false | null): with a list (or true, meaning an
// empty one), ATTACH may open only in-memory databases and the listed files.
function attachGate(allowed) {
  const where = 'db.attachGate()';
  if (allowed === false || allowed === null) return this._setAttachGate(false);
  if (allowed === true) return this._setAttachGate(true, []);
  if (!Array.isArray(allowed)) {
    throw invalidArgType(where, 'allowed', 'an instance of Array (allowed paths) or of type boolean or null', allowed);
  }
  allowed.forEach((path, i) => readString(where, `allowed[${i}]`, path));
  return this._setAttachGate(true, allowed.slice());
}

// db.checkpoint(mode?, schema?, callback?) → { busy, logFrames, checkpointedFrames }
function checkpoint(...args) {
  const [mode, schema, callback] = takeCallback(args, 2, 0);
  const where = 'db.checkpoint()';
  const code = mode === undefined ? CHECKPOINT_MODES.passive : readDecision(where, 'mode', mode, CHECKPOINT_MODES);
  const name = readOptionalString(where, 'schema', schema, '');
  return callbackOrPromise(this, callback, (cb) => this._checkpoint(name, code, cb));
}

// db.walInfo(schema?, callback?) → { walMode, walFile, walBytes, frames,
// checkpointedFrames, checkpointBlocked, busy, heldStatements }
function walInfo(...args) {
  const [schema, callback] = takeCallback(args, 1, 0);
  const name = readOptionalString('db.walInfo()', 'schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._walInfo(name, cb));
}

// db.warnLongReads(thresholdMs | false): how long a statement may hold its read
// transaction between calls before a "longread" warning (lib/long-reads.js).
function warnLongReads(thresholdMs) {
  const where = 'db.warnLongReads()';
  if (thresholdMs === false) setLongReadThreshold(this, null);
  else setLongReadThreshold(this, readInteger(where, 'thresholdMs', thresholdMs, 1, INT32_MAX));
  return this;
}

// db.tableInfo(table, schema?, callback?) → the table's columns
function tableInfo(table, ...rest) {
  const [schema, callback] = takeCallback(rest, 1, 1);
  const where = 'db.tableInfo()';
  readString(where, 'table', table);
  const name = readOptionalString(where, 'schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._tableInfo(name, table, cb));
}

// db.dbConfig(option, value?, callback?) → the option's previous state
function dbConfig(option, ...rest) {
  const [value, callback] = takeCallback(rest, 1, 1);
  const where = 'db.dbConfig()';
  readInteger(where, 'option', option, 0, INT32_MAX);
  const native = Number(readBoolean(where, 'value', value, -1));
  return callbackOrPromise(this, callback, (cb) => this._dbConfig(option, native, cb));
}

// db.serializeToBytes(schema?, callback?) → Uint8Array
function serializeToBytes(...args) {
  const [schema, callback] = takeCallback(args, 1, 0);
  const name = readOptionalString('db.serializeToBytes()', 'schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._serializeToBytes(name, cb));
}

// db.deserialize(bytes, { readOnly, resizable }?, callback?): replaces "main".
function deserialize(bytes, ...rest) {
  const [options, callback] = takeCallback(rest, 1, 1);
  const where = 'db.deserialize()';
  const opts = readOptions(where, options, ['readOnly', 'resizable']);
  const readOnly = readBoolean(where, 'options.readOnly', opts.readOnly, false);
  const resizable = readBoolean(where, 'options.resizable', opts.resizable, !readOnly);
  const flags = (readOnly ? SQLITE_DESERIALIZE_READONLY : 0) | (resizable ? SQLITE_DESERIALIZE_RESIZEABLE : 0);
  return callbackOrPromise(this, callback, (cb) => this._deserialize(bytes, flags, cb));
}

// db.applyChangeset(changeset, { onConflict, filter }?, callback?)
function applyChangeset(changeset, ...rest) {
  const [options, callback] = takeCallback(rest, 1, 1);
  const where = 'db.applyChangeset()';
  const opts = readOptions(where, options, ['onConflict', 'filter']);
  let decision = CHANGESET_DECISIONS.abort;
  let handler = null;
  if (typeof opts.onConflict === 'function') handler = opts.onConflict;
  else if (opts.onConflict !== undefined) {
    decision = readDecision(where, 'options.onConflict', opts.onConflict, CHANGESET_DECISIONS);
  }
  const filter = opts.filter === undefined ? null : readFunction(where, 'options.filter', opts.filter);
  return callbackOrPromise(this, callback, (cb) => this._applyChangeset(changeset, decision, handler, filter, cb));
}

const METHODS = {
  function: defineFunction,
  aggregate: defineAggregate,
  collation: defineCollation,
  table: defineTable,
  removeFunction,
  removeCollation,
  progress,
  authorizer,
  attachGate,
  checkpoint,
  walInfo,
  warnLongReads,
  tableInfo,
  dbConfig,
  serializeToBytes,
  deserialize,
  applyChangeset,
};

// tarnwick.open(filename, mode?) → Promise<Database>, resolved once the open completed.
function open(Database, filename, mode) {
  return new Promise((resolve, reject) => {
    const args = mode === undefined ? [filename] : [filename, mode];
    const db = new Database(...args, (err) => (err ? reject(err) : resolve(db)));
  });
}

function installDatabaseExtras(binding) {
  AUTH_DECISIONS = { ok: binding.OK, deny: binding.DENY, ignore: binding.IGNORE };
  CHANGESET_DECISIONS = {
    omit: binding.CHANGESET_OMIT,
    replace: binding.CHANGESET_REPLACE,
    abort: binding.CHANGESET_ABORT,
  };
  CHECKPOINT_MODES = {
    passive: binding.CHECKPOINT_PASSIVE,
    full: binding.CHECKPOINT_FULL,
    restart: binding.CHECKPOINT_RESTART,
    truncate: binding.CHECKPOINT_TRUNCATE,
  };
  const proto = binding.Database.prototype;
  for (const [name, method] of Object.entries(METHODS)) {
    Object.defineProperty(proto, name, { value: method, writable: true, configurable: true });
  }
  binding.open = (filename, mode) => open(binding.Database, filename, mode);
}

module.exports = { installDatabaseExtras };
