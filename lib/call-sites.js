'use strict';
// Opt-in call sites for the errors of the callback API. A SQLite error is made on
// the JavaScript thread when the operation completes, so its stack has no frame of
// the code that issued the call. With captureStacks(true) every asynchronous
// method that takes a callback captures the caller's frames when it is called
// (V8 formats them only if the error's stack is read) and appends them to the
// stack of an error handed to that callback. Off, the methods are the plain ones:
// nothing is wrapped, nothing costs.

const { invalidArgType } = require('./errors.js');

// The asynchronous methods whose trailing function arguments are callbacks with
// an error first (each() has two).
const METHODS = {
  Database: ['close', 'exec', 'wait', 'loadExtension', 'checkpoint', 'tableInfo', 'dbConfig', 'serializeToBytes',
    'deserialize', 'applyChangeset'],
  Statement: ['bind', 'get', 'run', 'all', 'each', 'fetch', 'reset'],
  Backup: ['step'],
  Blob: ['read', 'write', 'reopen', 'close'],
  Session: ['changeset', 'patchset', 'close'],
};

// An error keeps the first call site appended to it, should one error object
// reach two callbacks.
const located = new WeakSet();

function appendCallSite(err, site) {
  if (err === null || typeof err !== 'object' || located.has(err) || typeof site.stack !== 'string') return;
  located.add(err);
  // The first line is the capture's own "Error"; frames of this file (a callback
  // wrapper that issued a nested call) say nothing to the reader.
  const frames = site.stack.split('\n').slice(1).filter((line) => !line.includes(__filename));
  if (frames.length === 0) return;
  // Errors made by the add-on have no stack under Bun: it starts with their message.
  const head = typeof err.stack === 'string' ? err.stack : `${err.name}: ${err.message}`;
  err.stack = `${head}\n${frames.join('\n')}`;
}

function locate(callback, site) {
  return function (err) {
    if (err) appendCallSite(err, site);
    return callback.apply(this, arguments);
  };
}

function withCallSites(original) {
  return function callSite() {
    const count = arguments.length;
    if (count === 0 || typeof arguments[count - 1] !== 'function') {
      const result = original.apply(this, arguments);
      // The friendly methods answer a Promise when given no callback.
      if (result === null || typeof result !== 'object' || typeof result.then !== 'function') return result;
      const site = {};
      Error.captureStackTrace(site, callSite);
      return result.then(undefined, (err) => {
        appendCallSite(err, site);
        throw err;
      });
    }
    const site = {};
    Error.captureStackTrace(site, callSite);
    const args = Array.prototype.slice.call(arguments);
    for (let last = count - 1; last >= 0 && typeof args[last] === 'function'; last--) args[last] = locate(args[last], site);
    return original.apply(this, args);
  };
}

let originals = null;

// captureStacks(enabled?) → whether call sites were captured before; without an
// argument it only answers.
function captureStacks(binding, enabled) {
  const before = originals !== null;
  if (enabled === undefined) return before;
  if (typeof enabled !== 'boolean') throw invalidArgType('captureStacks()', 'enabled', 'of type boolean', enabled);
  if (enabled === before) return before;
  if (enabled) {
    originals = [];
    for (const [name, methods] of Object.entries(METHODS)) {
      const proto = binding[name].prototype;
      for (const method of methods) {
        const original = proto[method];
        if (typeof original !== 'function') continue;
        originals.push([proto, method, Object.getOwnPropertyDescriptor(proto, method)]);
        Object.defineProperty(proto, method, { value: withCallSites(original), writable: true, configurable: true });
      }
    }
  } else {
    for (const [proto, method, descriptor] of originals) {
      if (descriptor === undefined) delete proto[method];
      else Object.defineProperty(proto, method, descriptor);
    }
    originals = null;
  }
  return before;
}

module.exports = { captureStacks };
