'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick } = require('./helpers.js');

test('the suite runs against the add-on built in build/', (t) => {
  const { loaded } = require('../lib/binding.js');
  t.diagnostic(`loaded ${loaded.file} (${loaded.kind}, Node.js ${process.version})`);
  assert.equal(loaded.file, require('node:path').resolve(__dirname, '..', 'build', process.env.TARNWICK_BUILD, 'tarnwick.node'));
});

test('module object shape', () => {
  for (const name of ['Database', 'Statement', 'Backup', 'Session', 'Blob']) {
    assert.equal(typeof tarnwick[name], 'function', name);
  }
  for (const name of ['setRowFactoryGenerator', 'invertChangeset', 'concatChangeset', 'iterateChangeset']) {
    assert.equal(typeof tarnwick[name], 'function', name);
  }
  assert.equal('ChangesetIter' in tarnwick, false);
});

test('constants: count, attributes and values', () => {
  const constants = Object.keys(tarnwick).filter((k) => typeof tarnwick[k] !== 'function');
  assert.equal(constants.length, 190);
  const desc = Object.getOwnPropertyDescriptor(tarnwick, 'OPEN_CREATE');
  assert.deepEqual(desc, { value: 4, writable: false, enumerable: true, configurable: true });

  assert.equal(tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE | tarnwick.OPEN_FULLMUTEX, 65542);
  assert.deepEqual([tarnwick.OK, tarnwick.DENY, tarnwick.IGNORE], [0, 1, 2]);
  assert.deepEqual([tarnwick.CHANGESET_OMIT, tarnwick.CHANGESET_REPLACE, tarnwick.CHANGESET_ABORT], [0, 1, 2]);
  assert.equal(tarnwick.DELETE, 9);
  assert.equal(tarnwick.CONSTRAINT_UNIQUE, 2067);
  assert.equal(tarnwick.LIMIT_WORKER_THREADS, 11);
  assert.equal(tarnwick.DBCONFIG_TRUSTED_SCHEMA, 1017);
  assert.equal(tarnwick.CHANGESET_FOREIGN_KEY, 5);

  assert.match(tarnwick.VERSION, /^3\.\d+\.\d+$/);
  const [major, minor, patch] = tarnwick.VERSION.split('.').map(Number);
  assert.equal(tarnwick.VERSION_NUMBER, major * 1000000 + minor * 1000 + patch);
  assert.ok(tarnwick.VERSION_NUMBER >= 3053004);
  assert.equal(tarnwick.SOURCE_ID.length, 84);
});

test('constants cannot be overwritten but can be deleted', () => {
  // A fresh copy of the module object, so deleting does not disturb other tests.
  const path = require.resolve('../lib/index.js');
  const binding = require(require('node:path').join(path, '..', '..', 'build', process.env.TARNWICK_BUILD || 'Release', 'tarnwick.node'));
  assert.throws(() => { binding.OK = 5; }, TypeError);
  assert.equal(binding.OK, 0);
  assert.ok(Object.keys(binding).includes('OPEN_URI'));
  assert.equal(delete binding.OPEN_URI, true);
  assert.equal('OPEN_URI' in binding, false);
});

test('setRowFactoryGenerator validates its argument', () => {
  for (const args of [[], [42], ['x'], [null]]) {
    assert.throws(() => tarnwick.setRowFactoryGenerator(...args), {
      name: 'TypeError',
      message: 'setRowFactoryGenerator requires a function',
    });
  }
  assert.equal(tarnwick.setRowFactoryGenerator(() => undefined), undefined);
});
