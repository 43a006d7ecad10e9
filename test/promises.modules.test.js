'use strict';
// Both entries load as CommonJS and as ES modules with named exports.
const test = require('node:test');
const assert = require('node:assert/strict');
const { closeAfter } = require('./helpers.js');

test('tarnwick and tarnwick/promises: require and import give the same objects', async (t) => {
  const root = await import('tarnwick');
  const promises = await import('tarnwick/promises');
  const cjs = require('tarnwick');
  const cjsPromises = require('tarnwick/promises');
  assert.equal(root.default, cjs);
  // Every export of the CommonJS entry, its 190 constants included, is a named
  // export of the ES module: `import { OPEN_READONLY } from 'tarnwick'` works as
  // the bundled types promise.
  for (const name of Object.keys(cjs)) assert.equal(root[name], cjs[name], name);
  assert.equal(root.constants, cjs.constants);
  assert.equal(root.constants.OPEN_CREATE, cjs.OPEN_CREATE);
  assert.ok(Object.isFrozen(root.constants));
  assert.equal(Object.keys(cjs).includes('constants'), false);
  for (const name of ['open', 'Database', 'Statement', 'Transaction', 'AbortError', 'constants']) {
    assert.equal(promises[name], cjsPromises[name], name);
  }
  assert.equal(cjsPromises.constants, cjs.constants);
  // the root open keeps the callback API's meaning: a native Database
  const db = closeAfter(t, await root.open(':memory:'));
  assert.ok(db instanceof cjs.Database);
});

test('tarnwick/kysely and tarnwick/drizzle: require and import give the same objects', async () => {
  const kysely = await import('tarnwick/kysely');
  const drizzle = await import('tarnwick/drizzle');
  assert.equal(kysely.TarnwickDialect, require('tarnwick/kysely').TarnwickDialect);
  assert.equal(typeof kysely.TarnwickDialect, 'function');
  assert.equal(drizzle.drizzle, require('tarnwick/drizzle').drizzle);
  assert.equal(typeof drizzle.drizzle, 'function');
});
