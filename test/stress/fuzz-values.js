'use strict';
// Hostile argument values for the fuzzer. Every value is made fresh from the
// generator, so a seed gives the same sequence of values.

// What the fuzzer's own traps throw; anything else thrown or uncaught is a finding.
class FuzzThrow extends Error {
  constructor(where) {
    super(`fuzz: thrown by ${where}`);
    this.fuzz = true;
  }
}
const isFuzzThrow = (e) => e instanceof FuzzThrow || (e !== null && typeof e === 'object' && e.fuzzPlain === true);

const NUMBERS = [
  0, -0, 1, -1, 0.5, -1.5, 7, 100, 2 ** 31 - 1, 2 ** 31, -(2 ** 31), -(2 ** 31) - 1, 2 ** 32, 2 ** 32 + 1,
  2 ** 53 - 1, 2 ** 53, 2 ** 53 + 2, -(2 ** 53), 2 ** 63, -(2 ** 63), 2 ** 64, 1e308, -1e308,
  Number.MIN_VALUE, Infinity, -Infinity, NaN,
];
const BIGINTS = [0n, 1n, -1n, 2n ** 53n + 1n, 2n ** 63n - 1n, 2n ** 63n, -(2n ** 63n), -(2n ** 63n) - 1n, 2n ** 64n, 2n ** 200n, -(2n ** 200n)];
const STRINGS = [
  '', 'a', 'main', 'temp', 'x', 't', 'b', 'data', ':memory:', '\0', 'a\0b', 'main\0evil', '\uD800', '\uDFFF', 'a\uD800b',
  '\uFFFF', '\u{1F600}', 'é', '%s%s%n', "'; DROP TABLE t; --", 'file::memory:', 'file:x?mode=memory',
];

function makeValues(rng, ctx) {
  const throwing = (where) => () => {
    if (rng.chance(0.2)) throw { fuzzPlain: true, where }; // eslint-disable-line no-throw-literal
    throw new FuzzThrow(where);
  };
  // A getter or trap that re-enters the API with a random call before answering.
  const reenter = (answer) => () => {
    ctx.reenter();
    return answer;
  };

  function buffer() {
    const n = rng.pick([0, 1, 4, 16, 100, 4096, 5000]);
    switch (rng.int(14)) {
      case 0: return Buffer.alloc(n, 7);
      case 1: return new Uint8Array(n);
      case 2: return new Int32Array(Math.ceil(n / 4));
      case 3: return new Float64Array(Math.ceil(n / 8));
      case 4: return new DataView(new ArrayBuffer(n));
      case 5: return new ArrayBuffer(n);
      case 6: return new SharedArrayBuffer(n);
      case 7: return new Uint8Array(new SharedArrayBuffer(n));
      case 8: { // resizable, length-tracking view; resized later
        const ab = new ArrayBuffer(n, { maxByteLength: n + 64 });
        const view = new Uint8Array(ab);
        const size = rng.int(n + 64);
        ctx.later(() => ab.resize(size));
        return rng.chance(0.5) ? view : ab;
      }
      case 9: { // detached already
        const ab = new ArrayBuffer(n);
        const view = new Uint8Array(ab);
        ab.transfer();
        return rng.chance(0.5) ? view : ab;
      }
      case 10: { // detached after the call
        const ab = new ArrayBuffer(n);
        const view = new Uint8Array(ab, 0, n);
        ctx.later(() => ab.transfer());
        return view;
      }
      case 11: { // a view into the middle of a larger buffer
        const ab = new ArrayBuffer(n + 32);
        return new Uint8Array(ab, 16, n);
      }
      case 12: return new BigInt64Array(2);
      default: return Buffer.from('SQLite format 3\0'.padEnd(n, 'x'));
    }
  }

  function poisoned() {
    switch (rng.int(9)) {
      case 0: return { toString: throwing('toString') };
      case 1: return { valueOf: throwing('valueOf') };
      case 2: return { [Symbol.toPrimitive]: throwing('toPrimitive') };
      case 3: return { [Symbol.toPrimitive]: reenter(1) };
      case 4: return { toString: reenter('main'), valueOf: reenter(1) };
      case 5: return new Proxy({}, {
        get: throwing('proxy get'), has: throwing('proxy has'), ownKeys: throwing('proxy ownKeys'),
        getOwnPropertyDescriptor: throwing('proxy descriptor'), getPrototypeOf: throwing('proxy prototype'),
      });
      case 6: return new Proxy([1, 2, 3], { get: (t, k) => (k === 'length' ? ctx.reenter() || 2 ** 32 : t[k]) });
      case 7: {
        const { proxy, revoke } = Proxy.revocable({ a: 1 }, {});
        revoke();
        return proxy;
      }
      default: { // a throwing getter under a key the API reads
        const o = {};
        for (const key of ['default', 'rules', 'verdict', 'action', 'period', 'rowMode', '$a', ':a', '1', 'length', 'readOnly', 'onConflict', 'filter', 'step', 'start']) {
          Object.defineProperty(o, key, { get: rng.chance(0.5) ? throwing(`getter ${key}`) : reenter(undefined), enumerable: true });
        }
        return o;
      }
    }
  }

  function object() {
    switch (rng.int(12)) {
      case 0: return {};
      case 1: return [];
      case 2: return [1, 'a', null];
      case 3: return Object.create(null);
      case 4: return new Date(rng.chance(0.5) ? NaN : 0);
      case 5: return /ab+c/gi;
      case 6: return new Map([[1, 2]]);
      case 7: return Promise.resolve(1);
      case 8: return { $a: 1, ':a': 'x', '@a': null, 1: 2 };
      case 9: return { length: 2 ** 31 };
      case 10: return ctx.anyObject();
      default: return new (class Thing { constructor() { this.a = 1; } })();
    }
  }

  function fn() {
    switch (rng.int(3)) {
      case 0: return () => {};
      case 1: return throwing('function');
      default: return async () => 1;
    }
  }

  function hostile() {
    switch (rng.int(12)) {
      case 0: return undefined;
      case 1: return null;
      case 2: return rng.chance(0.5);
      case 3: case 4: return rng.pick(NUMBERS);
      case 5: return rng.pick(BIGINTS);
      case 6: return rng.pick(STRINGS);
      case 7: return Symbol('fuzz');
      case 8: return buffer();
      case 9: return poisoned();
      case 10: return object();
      default: return fn();
    }
  }

  function longString() {
    return rng.pick(['x', '\0', '\uD800', 'é']).repeat(rng.pick([1 << 16, 1 << 20]));
  }

  return { hostile, buffer, poisoned, object, fn, longString, throwing, NUMBERS, BIGINTS, STRINGS };
}

module.exports = { makeValues, FuzzThrow, isFuzzThrow };
