'use strict';
// Errors of the promise layer. Misuse gets Node's own codes and classes:
// ERR_INVALID_ARG_TYPE (TypeError), ERR_INVALID_ARG_VALUE (TypeError),
// ERR_INVALID_ARG_VALUE (RangeError, for numbers out of range), ERR_INVALID_STATE
// (Error), as the add-on's own misuse errors. SQLite failures keep the
// native error objects (errno, code, primaryCode, cause).

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'string') return `type string (${JSON.stringify(value.length > 40 ? `${value.slice(0, 40)}...` : value)})`;
  if (typeof value === 'function') return `function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? `an instance of ${name}` : 'an object';
  }
  if (typeof value === 'bigint') return `type bigint (${value}n)`;
  if (typeof value === 'symbol') return `type symbol (${String(value)})`;
  return `type ${typeof value} (${String(value)})`;
}

function withCode(error, code) {
  Object.defineProperty(error, 'code', { value: code, writable: true, configurable: true, enumerable: true });
  return error;
}

// `where` names the method ("db.all()"), `name` the argument ("options.rowMode").
function invalidArgType(where, name, expected, value) {
  return withCode(new TypeError(`${where}: the "${name}" argument must be ${expected}. Received ${describe(value)}`),
    'ERR_INVALID_ARG_TYPE');
}

function invalidArgValue(where, name, reason, value) {
  const received = arguments.length > 3 ? `. Received ${describe(value)}` : '';
  return withCode(new TypeError(`${where}: the "${name}" argument ${reason}${received}`), 'ERR_INVALID_ARG_VALUE');
}

function outOfRange(where, name, range, value) {
  return withCode(new RangeError(`${where}: the value of "${name}" is out of range. It must be ${range}. Received ${describe(value)}`),
    'ERR_INVALID_ARG_VALUE');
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
  describe,
  ensureCode,
  invalidArgType,
  invalidArgValue,
  invalidState,
  nearest,
  outOfRange,
  outOfRangeState,
};
