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

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `the string ${JSON.stringify(value)}`;
  if (typeof value === 'object') return 'an object';
  if (typeof value === 'function') return 'a function';
  if (typeof value === 'bigint') return `${value}n`;
  return String(value);
}

// Misuse is thrown as a TypeError with the stable code the native methods use:
// ERR_INVALID_ARG_TYPE for a missing or mistyped argument, ERR_INVALID_ARG_VALUE for
// a value of the right type that is not accepted.
const INVALID_TYPE = 'ERR_INVALID_ARG_TYPE';
const INVALID_VALUE = 'ERR_INVALID_ARG_VALUE';

function misuse(message, code) {
  return Object.assign(new TypeError(message), { code });
}

// The code for `value` refused where a value of type `expected` was asked for.
function codeFor(value, expected) {
  return typeof value === expected ? INVALID_VALUE : INVALID_TYPE;
}

function fail(where, what, value, code = INVALID_TYPE) {
  throw misuse(`${where}: ${what}, got ${describe(value)}`, code);
}

function isOptionsObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Reads an options object (undefined = {}), refusing keys it does not know: a
// misspelt option would otherwise be ignored without a word, which for an authorizer
// rule means a wildcard where a restriction was meant.
function readOptions(where, value, known) {
  if (value === undefined) return {};
  if (!isOptionsObject(value)) fail(where, 'options must be an object', value);
  for (const key of Object.keys(value)) {
    if (!known.includes(key)) {
      throw misuse(`${where}: unknown option '${key}' (known: ${known.join(', ')})`, INVALID_VALUE);
    }
  }
  return value;
}

function readName(where, value) {
  if (typeof value !== 'string' || value === '') {
    fail(where, 'the name must be a non-empty string', value, codeFor(value, 'string'));
  }
  if (value.includes('\0')) throw misuse(`${where}: the name must not contain NUL characters`, INVALID_VALUE);
  return value;
}

function readFunction(where, what, value) {
  if (typeof value !== 'function') fail(where, `${what} must be a function`, value);
  return value;
}

function readBoolean(where, key, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') fail(where, `option '${key}' must be a boolean`, value);
  return value;
}

function readInteger(where, what, value, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) {
    fail(where, `${what} must be an integer from ${min} to ${max}`, value, codeFor(value, 'number'));
  }
  return value;
}

function readString(where, what, value) {
  if (typeof value !== 'string') fail(where, `${what} must be a string`, value);
  return value;
}

function readOptionalString(where, what, value, fallback) {
  return value === undefined ? fallback : readString(where, what, value);
}

// A decision given as its constant or its lower-case name.
function readDecision(where, what, value, table) {
  if (typeof value === 'string' && Object.hasOwn(table, value)) return table[value];
  if (Number.isInteger(value) && Object.values(table).includes(value)) return value;
  const names = Object.keys(table).map((name) => `'${name}'`);
  const code = typeof value === 'string' || typeof value === 'number' ? INVALID_VALUE : INVALID_TYPE;
  fail(where, `${what} must be ${names.join(', ')} or its constant`, value, code);
}

// Argument count and flags of a function or aggregate; `declared` is the count the
// JavaScript function's own length suggests.
function readArity(where, options, declared) {
  if (options.varargs !== undefined && options.argumentCount !== undefined) {
    throw misuse(`${where}: give either 'varargs' or 'argumentCount', not both`, INVALID_VALUE);
  }
  let count = declared;
  if (readBoolean(where, 'varargs', options.varargs, false)) count = -1;
  if (options.argumentCount !== undefined) {
    count = readInteger(where, "option 'argumentCount'", options.argumentCount, -1, 1000);
  }
  let flags = 0;
  for (const [key, bit] of FUNCTION_FLAGS) {
    if (readBoolean(where, key, options[key], false)) flags |= bit;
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
        throw misuse('The callback must be the last argument', INVALID_TYPE);
      }
      out[count] = out[i];
      out.fill(undefined, i, count);
      break;
    }
  }
  const callback = out[count];
  if (callback !== undefined && typeof callback !== 'function') {
    throw misuse(`Argument ${count + offset} must be a function`, INVALID_TYPE);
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
  readName(where, name);
  const opts = readOptions(where, options, FUNCTION_OPTIONS);
  readFunction(where, 'the implementation', fn);
  const { count, flags } = readArity(where, opts, fn.length);
  return this._registerFunction(name, count, flags, fn);
}

const AGGREGATE_OPTIONS = ['start', 'step', 'result', 'inverse', ...FUNCTION_OPTIONS];

// db.aggregate(name, { start, step, result?, inverse?, ... }): a reducer. With
// `inverse` it is also a window function.
function defineAggregate(name, options) {
  const where = 'db.aggregate()';
  readName(where, name);
  if (options === undefined) throw misuse(`${where}: options with at least 'step' are required`, INVALID_TYPE);
  const opts = readOptions(where, options, AGGREGATE_OPTIONS);
  const step = readFunction(where, "option 'step'", opts.step);
  let start = opts.start;
  if (typeof start !== 'function') {
    // A shared object would carry one group's state into the next.
    if (start !== null && (typeof start === 'object' || typeof start === 'symbol')) {
      fail(where, "option 'start' must be a function or a primitive initial value " +
        '(return objects from a start function, so that each group gets its own)', start);
    }
    const initial = start === undefined ? null : start;
    start = () => initial;
  }
  const result = opts.result === undefined ? (acc) => acc : readFunction(where, "option 'result'", opts.result);
  const inverse = opts.inverse === undefined ? undefined : readFunction(where, "option 'inverse'", opts.inverse);
  const { count, flags } = readArity(where, opts, Math.max(0, step.length - 1));
  if (inverse !== undefined && flags !== 0) {
    // SQLite's window registration here takes no flags: refuse rather than drop a
    // directOnly the caller relies on.
    throw misuse(
      `${where}: 'deterministic', 'directOnly' and 'innocuous' cannot be combined with 'inverse'`,
      INVALID_VALUE,
    );
  }
  return this._registerAggregate(name, count, flags, start, step, result, inverse);
}

// db.collation(name, compare): compare(a, b) returns a negative, zero or positive number.
function defineCollation(name, compare) {
  const where = 'db.collation()';
  readName(where, name);
  readFunction(where, 'the comparator', compare);
  return this._registerCollation(name, compare);
}

function removeFunction(name) {
  return this._removeFunction(readName('db.removeFunction()', name));
}

function removeCollation(name) {
  return this._removeCollation(readName('db.removeCollation()', name));
}

// db.progress(handler, { period }?): handler is a function (a truthy return cancels)
// or a cancellation token (an Int32Array; a non-zero element 0 cancels); null removes
// whichever is installed.
function progress(handler, options) {
  const where = 'db.progress()';
  if (handler === null || handler === undefined) {
    if (options !== undefined) {
      throw misuse(`${where}: options make no sense when removing the handler`, INVALID_VALUE);
    }
    return this._progressCallback(null);
  }
  const isToken = types.isInt32Array(handler);
  if (!isToken && typeof handler !== 'function') {
    fail(where, 'the handler must be a function, an Int32Array cancellation token or null', handler);
  }
  if (isToken && handler.length < 1) {
    throw misuse(`${where}: the cancellation token must have at least one element`, INVALID_VALUE);
  }
  const opts = readOptions(where, options, ['period']);
  const period = opts.period === undefined
    ? (isToken ? TOKEN_PERIOD : CALLBACK_PERIOD)
    : readInteger(where, "option 'period'", opts.period, 1, INT32_MAX);
  return isToken ? this._progressFlag(handler, period) : this._progressCallback(period, handler);
}

const RULE_FIELDS = ['action', 'verdict', 'arg1', 'arg2', 'database', 'trigger'];

// db.authorizer({ default, rules } | null): a declarative policy evaluated natively.
function authorizer(policy) {
  const where = 'db.authorizer()';
  if (policy === null) return this._setAuthorizer(null);
  if (!isOptionsObject(policy)) fail(where, 'the policy must be { default, rules } or null', policy);
  readOptions(where, policy, ['default', 'rules']);
  const fallback = readDecision(where, "'default'", policy.default, AUTH_DECISIONS);
  const rules = policy.rules === undefined ? [] : policy.rules;
  if (!Array.isArray(rules)) fail(where, "'rules' must be an array", rules);
  const native = rules.map((rule, i) => {
    const at = `${where} rule ${i}`;
    readOptions(at, rule, RULE_FIELDS);
    const action = rule.action === undefined ? -1 : readInteger(at, "'action'", rule.action, -1, INT32_MAX);
    const verdict = readDecision(at, "'verdict'", rule.verdict, AUTH_DECISIONS);
    const texts = RULE_FIELDS.slice(2).map((key) => {
      const text = rule[key];
      if (text === undefined || text === null) return null;
      return readString(at, `'${key}'`, text);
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
  if (!Array.isArray(allowed)) fail(where, 'expected an array of allowed paths, true, false or null', allowed);
  allowed.forEach((path, i) => readString(where, `allowed path ${i}`, path));
  return this._setAttachGate(true, allowed.slice());
}

// db.checkpoint(mode?, schema?, callback?) → { busy, logFrames, checkpointedFrames }
function checkpoint(...args) {
  const [mode, schema, callback] = takeCallback(args, 2, 0);
  const where = 'db.checkpoint()';
  const code = mode === undefined ? CHECKPOINT_MODES.passive : readDecision(where, 'the mode', mode, CHECKPOINT_MODES);
  const name = readOptionalString(where, 'the schema', schema, '');
  return callbackOrPromise(this, callback, (cb) => this._checkpoint(name, code, cb));
}

// db.walInfo(schema?, callback?) → { walMode, walFile, walBytes, frames,
// checkpointedFrames, checkpointBlocked, busy, heldStatements }
function walInfo(...args) {
  const [schema, callback] = takeCallback(args, 1, 0);
  const name = readOptionalString('db.walInfo()', 'the schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._walInfo(name, cb));
}

// db.warnLongReads(thresholdMs | false): how long a statement may hold its read
// transaction between calls before a "longread" warning (lib/long-reads.js).
function warnLongReads(thresholdMs) {
  const where = 'db.warnLongReads()';
  if (thresholdMs === false) setLongReadThreshold(this, null);
  else setLongReadThreshold(this, readInteger(where, 'the threshold (milliseconds) or false', thresholdMs, 1, INT32_MAX));
  return this;
}

// db.tableInfo(table, schema?, callback?) → the table's columns
function tableInfo(table, ...rest) {
  const [schema, callback] = takeCallback(rest, 1, 1);
  const where = 'db.tableInfo()';
  readString(where, 'the table name', table);
  const name = readOptionalString(where, 'the schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._tableInfo(name, table, cb));
}

// db.dbConfig(option, value?, callback?) → the option's previous state
function dbConfig(option, ...rest) {
  const [value, callback] = takeCallback(rest, 1, 1);
  const where = 'db.dbConfig()';
  readInteger(where, 'the option (a DBCONFIG_* constant)', option, 0, INT32_MAX);
  if (value !== undefined && typeof value !== 'boolean') fail(where, 'the value must be a boolean', value);
  const native = value === undefined ? -1 : Number(value);
  return callbackOrPromise(this, callback, (cb) => this._dbConfig(option, native, cb));
}

// db.serializeToBytes(schema?, callback?) → Uint8Array
function serializeToBytes(...args) {
  const [schema, callback] = takeCallback(args, 1, 0);
  const name = readOptionalString('db.serializeToBytes()', 'the schema', schema, 'main');
  return callbackOrPromise(this, callback, (cb) => this._serializeToBytes(name, cb));
}

// db.deserialize(bytes, { readOnly, resizable }?, callback?): replaces "main".
function deserialize(bytes, ...rest) {
  const [options, callback] = takeCallback(rest, 1, 1);
  const where = 'db.deserialize()';
  const opts = readOptions(where, options, ['readOnly', 'resizable']);
  const readOnly = readBoolean(where, 'readOnly', opts.readOnly, false);
  const resizable = readBoolean(where, 'resizable', opts.resizable, !readOnly);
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
    decision = readDecision(where, "option 'onConflict'", opts.onConflict, CHANGESET_DECISIONS);
  }
  const filter = opts.filter === undefined ? null : readFunction(where, "option 'filter'", opts.filter);
  return callbackOrPromise(this, callback, (cb) => this._applyChangeset(changeset, decision, handler, filter, cb));
}

const METHODS = {
  function: defineFunction,
  aggregate: defineAggregate,
  collation: defineCollation,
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
