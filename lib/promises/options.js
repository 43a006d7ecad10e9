'use strict';
// Reading the arguments of the layer's methods: options objects that refuse
// unknown keys (naming the nearest valid one), AbortSignals, and the one calling
// convention (sql, params?, options?) / (params?, options?).

const { types } = require('node:util');
const { callbackRefused, invalidArgType, invalidArgValue, nearest, readEnum } = require('../errors.js');

function isPlainObject(value) {
  if (value === null || typeof value !== 'object') return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// undefined → {}; anything but a plain object → ERR_INVALID_ARG_TYPE; an unknown
// key → ERR_INVALID_ARG_VALUE with the nearest known key.
function readOptions(where, value, known, name = 'options') {
  if (value === undefined) return EMPTY;
  if (typeof value === 'function') throw callbackRefused(where, name, 'of type object', value);
  if (!isPlainObject(value)) throw invalidArgType(where, name, 'of type object', value);
  for (const key in value) {
    if (!known.includes(key)) {
      const guess = nearest(key, known);
      const hint = guess === undefined ? `known options: ${known.join(', ')}` : `did you mean '${guess}'?`;
      throw invalidArgValue(where, name, `has an unknown option '${key}' (${hint})`);
    }
  }
  return value;
}
const EMPTY = Object.freeze({});

function readSignal(where, value, name = 'options.signal') {
  if (value === undefined) return undefined;
  if (value === null || typeof value !== 'object' || typeof value.aborted !== 'boolean' ||
      typeof value.addEventListener !== 'function') {
    throw invalidArgType(where, name, 'an instance of AbortSignal', value);
  }
  return value;
}

function readSql(where, value) {
  if (typeof value !== 'string') throw invalidArgType(where, 'sql', 'of type string', value);
  return value;
}

const QUERY_OPTIONS = ['signal', 'rowMode'];
const RUN_OPTIONS = ['signal'];

// A value that binds to one parameter: what `options` is when values were passed
// one by one, as the callback API takes them (stmt.run(1, 'a')).
function isBindValue(value) {
  return value === null || ['number', 'bigint', 'boolean', 'string'].includes(typeof value) ||
    types.isAnyArrayBuffer(value) || ArrayBuffer.isView(value) || types.isDate(value) || types.isRegExp(value);
}

// The options of one query call: { signal, rowMode }.
function readQueryOptions(where, value, known = QUERY_OPTIONS) {
  if (value !== undefined && isBindValue(value)) {
    const call = where.replace(/\(\)$/, '');
    const form = where.startsWith('stmt.') ? `${call}([value1, value2])` : `${call}(sql, [value1, value2])`;
    throw invalidArgType(where, 'options', `of type object (to bind several values, pass them as one array: ${form})`, value);
  }
  const options = readOptions(where, value, known);
  if (options === EMPTY) return options;
  readSignal(where, options.signal);
  readEnum(where, 'options.rowMode', options.rowMode, ['object', 'array'], 'object');
  return options;
}

// A parameter object (named values) as the add-on sees one: an object that is no
// array, no binary value, no Date and no RegExp.
function isParameterObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  if (isPlainObject(value)) return true;
  return !(types.isAnyArrayBuffer(value) || ArrayBuffer.isView(value) || types.isDate(value) || types.isRegExp(value));
}

module.exports = {
  QUERY_OPTIONS,
  RUN_OPTIONS,
  isParameterObject,
  isPlainObject,
  readOptions,
  readQueryOptions,
  readSignal,
  readSql,
};
