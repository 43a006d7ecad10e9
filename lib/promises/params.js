'use strict';
// Parameters of the layer: an array of positional values, an object of named
// values, or one single value; undefined or null means none. Named values may be
// given by their bare name ({ id: 1 } binds $id, :id or @id): the names are mapped
// through the statement's own parameter names before the add-on sees them, since
// the add-on keeps SQLite's exact rule (the prefix is part of the name).

const { callbackRefused, invalidArgValue, nearest } = require('../errors.js');
const { isParameterObject } = require('./options.js');

const NONE = Object.freeze([]);

// The key table of one statement: every prefixed name, and each bare name with the
// prefixed name it stands for (null when two parameters share a bare name).
function nameTable(parameterNames) {
  const table = new Map();
  if (!Array.isArray(parameterNames)) return table;
  for (const name of parameterNames) {
    if (typeof name !== 'string') continue;
    table.set(name, name);
    const bare = name.slice(1);
    if (/^[?]/.test(name) || bare === '') continue;
    if (table.has(bare) && table.get(bare) !== name) table.set(bare, null);
    else if (!table.has(bare)) table.set(bare, name);
  }
  return table;
}

// A key the add-on reads as a position (1, "2").
function isPositionKey(key) {
  const n = Number(key);
  return Number.isInteger(n) && n > 0 && n <= 0x7fffffff && /^[1-9]/.test(key);
}

// Returns what to hand to the add-on: an array (positions) or an object whose keys
// are the statement's own parameter names.
function nativeParams(where, params, table, parameterNames) {
  if (params === undefined || params === null) return NONE;
  if (Array.isArray(params)) return params;
  if (typeof params === 'function') throw callbackRefused(where, 'params', 'values', params);
  if (!isParameterObject(params)) return [params];
  const out = {};
  let named = 0;
  for (const key in params) {
    let target = table.get(key);
    if (target === undefined) {
      if (isPositionKey(key)) {
        out[key] = params[key];
        continue;
      }
      const known = [...table.keys()].filter((k) => table.get(k) === k);
      const guess = nearest(key, [...table.keys()]);
      const hint = known.length === 0
        ? 'the statement has no named parameters'
        : guess !== undefined ? `did you mean '${guess}'?` : `the statement takes ${known.join(', ')}`;
      throw invalidArgValue(where, 'params', `names an unknown parameter '${key}' (${hint})`);
    }
    if (target === null) {
      throw invalidArgValue(where, 'params', `names '${key}', which matches more than one parameter; give it with its prefix`);
    }
    if (Object.hasOwn(out, target)) {
      throw invalidArgValue(where, 'params', `gives parameter '${target}' twice`);
    }
    out[target] = params[key];
    named++;
  }
  if (Array.isArray(parameterNames) && named > 0) {
    const missing = parameterNames.filter((name) => typeof name === 'string' && !Object.hasOwn(out, name));
    if (missing.length > 0 && missing.length + named === parameterNames.length) {
      throw invalidArgValue(where, 'params', `has no value for parameter ${missing.map((m) => `'${m}'`).join(', ')}`);
    }
  }
  return out;
}

module.exports = { nameTable, nativeParams };
