'use strict';
// The misuse errors of the JavaScript layers (the callback extras and the promise
// layer), in Node's own shapes and sentences, prefixed with the method that refused
// ("db.all(): "):
//
//   ERR_INVALID_ARG_TYPE  TypeError   The "sql" argument must be of type string. Received type number (5)
//   ERR_INVALID_ARG_VALUE TypeError   The argument 'name' must not be empty. Received ''
//   ERR_OUT_OF_RANGE      RangeError  The value of "options.period" is out of range. It must be ... Received 0
//   ERR_INVALID_STATE     Error       the message as given
//
// A name with a dot is a property ("options.mode"), as Node words it. SQLite
// failures keep the native error objects (errno, code, primaryCode, cause), and the
// native add-on's own misuse messages keep their text.
//
// The readers of single values (readBoolean, readInteger, ...) live here too, so
// that every layer refuses the same value in the same words; what is particular
// to a layer (its options objects, its calling convention) stays with it.

const { inspect } = require('node:util');

function withCode(error, code) {
  Object.defineProperty(error, 'code', { value: code, writable: true, configurable: true, enumerable: true });
  return error;
}

function prefixed(where, sentence) {
  return where ? `${where}: ${sentence}` : sentence;
}

// What Node says a value was ("type number (5)", "an instance of Map", "null").
function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? `an instance of ${name}` : inspect(value, { depth: -1 });
  }
  let inspected = inspect(value, { colors: false });
  if (inspected.length > 28) inspected = `${inspected.slice(0, 25)}...`;
  return `type ${typeof value} (${inspected})`;
}

function received(value) {
  let inspected = inspect(value);
  if (inspected.length > 128) inspected = `${inspected.slice(0, 128)}...`;
  return inspected;
}

function subject(name) {
  return name.includes('.') ? 'property' : 'argument';
}

// `expected` as Node words it: "of type string", "an instance of AbortSignal",
// "of type function or an instance of Int32Array".
function invalidArgType(where, name, expected, value) {
  return withCode(new TypeError(prefixed(where,
    `The "${name}" ${subject(name)} must be ${expected}. Received ${describe(value)}`)), 'ERR_INVALID_ARG_TYPE');
}

// A callback given to a method of tarnwick/promises, as the callback API takes one:
// the method returns a Promise (or has done its work when it returns) instead, and
// would never call it.
function callbackRefused(where, name, expected, value, why = 'this method returns a Promise') {
  return invalidArgType(where, name, `${expected}, not a callback (${why})`, value);
}

// `reason` completes "The argument 'name' ...". Without a value nothing is received.
function invalidArgValue(where, name, reason, value) {
  const tail = arguments.length > 3 ? `. Received ${received(value)}` : '';
  return withCode(new TypeError(prefixed(where, `The ${subject(name)} '${name}' ${reason}${tail}`)),
    'ERR_INVALID_ARG_VALUE');
}

function outOfRange(where, name, range, value) {
  const shown = typeof value === 'bigint' ? `${value}n` : typeof value === 'number' ? String(value) : received(value);
  return withCode(new RangeError(prefixed(where,
    `The value of "${name}" is out of range. It must be ${range}. Received ${shown}`)), 'ERR_OUT_OF_RANGE');
}

// A value SQLite produced that the integer mode cannot represent.
function outOfRangeState(message) {
  return withCode(new RangeError(message), 'ERR_OUT_OF_RANGE');
}

function invalidState(message) {
  return withCode(new Error(message), 'ERR_INVALID_STATE');
}

// Node's AbortError shape: name "AbortError", code "ABORT_ERR", the signal's reason
// as `cause`.
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

function abortError(signal) {
  return new AbortError('The operation was aborted', { cause: signal.reason });
}

// Native misuse errors (thrown synchronously by the add-on) carry no code; give
// them the one Node would use for their class, so every rejection has a code.
function ensureCode(error) {
  if (error !== null && typeof error === 'object' && error.code === undefined) {
    if (error instanceof TypeError) withCode(error, 'ERR_INVALID_ARG_TYPE');
    else if (error instanceof RangeError) withCode(error, 'ERR_INVALID_ARG_VALUE');
    else if (error instanceof Error) withCode(error, 'ERR_INVALID_STATE');
  }
  return error;
}

// ---- readers: each returns the value it accepts, or throws ---------------------

// Optional: undefined → `fallback`.
function readBoolean(where, name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw invalidArgType(where, name, 'of type boolean', value);
  return value;
}

function readFunction(where, name, value) {
  if (typeof value !== 'function') throw invalidArgType(where, name, 'of type function', value);
  return value;
}

// An integer number from `min` to `max`; `unit`, when given, is named after the
// range ("an integer from 0 to 2147483647 (milliseconds)").
function readInteger(where, name, value, min, max, unit) {
  if (typeof value !== 'number') throw invalidArgType(where, name, 'of type number', value);
  if (!Number.isInteger(value) || value < min || value > max) {
    const range = `an integer from ${min} to ${max}`;
    throw outOfRange(where, name, unit === undefined ? range : `${range} (${unit})`, value);
  }
  return value;
}

function readString(where, name, value) {
  if (typeof value !== 'string') throw invalidArgType(where, name, 'of type string', value);
  return value;
}

function readOptionalString(where, name, value, fallback) {
  return value === undefined ? fallback : readString(where, name, value);
}

// One of `allowed` (undefined → `fallback`); a near miss is named.
function readEnum(where, name, value, allowed, fallback) {
  if (value === undefined) return fallback;
  if (!allowed.includes(value)) {
    const guess = typeof value === 'string' ? nearest(value, allowed) : undefined;
    const list = allowed.map((a) => `'${a}'`).join(', ');
    throw invalidArgValue(where, name, `must be one of ${list}${guess ? ` (did you mean '${guess}'?)` : ''}`, value);
  }
  return value;
}

// Edit distance, for "did you mean" on misspelt option and parameter names.
function distance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    let previous = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const saved = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, previous + (a[i - 1] === b[j - 1] ? 0 : 1));
      previous = saved;
    }
  }
  return row[b.length];
}

function nearest(word, candidates) {
  let best;
  let bestDistance = Infinity;
  for (const candidate of candidates) {
    const d = distance(word.toLowerCase(), candidate.toLowerCase());
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return bestDistance <= Math.max(2, Math.floor(word.length / 3)) ? best : undefined;
}

module.exports = {
  AbortError,
  abortError,
  callbackRefused,
  ensureCode,
  invalidArgType,
  invalidArgValue,
  invalidState,
  nearest,
  outOfRange,
  outOfRangeState,
  readBoolean,
  readEnum,
  readFunction,
  readInteger,
  readOptionalString,
  readString,
  withCode,
};
