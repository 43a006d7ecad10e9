'use strict';
// Misuse errors carry a stable `code` beside their class and fixed message, on every
// class and on the JavaScript-side methods alike.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tarnwick, openDatabase, closeDatabase, call, prepare } = require('./helpers.js');

const TYPE = 'ERR_INVALID_ARG_TYPE';
const VALUE = 'ERR_INVALID_ARG_VALUE';
const STATE = 'ERR_INVALID_STATE';

test('misuse errors: class, code and message', async (t) => {
  const db = await openDatabase(t);
  await call(db, 'exec', 'CREATE TABLE b(x BLOB); INSERT INTO b VALUES (zeroblob(4))');
  const statement = await prepare(db, 'SELECT ?');
  const finalized = await prepare(db, 'SELECT 1');
  await new Promise((resolve) => finalized.finalize(resolve));
  const closed = await openDatabase(t);
  await closeDatabase(closed);
  const token = new Int32Array(new SharedArrayBuffer(4));

  const cases = [
    // [what, call, class, code, message]
    ['Database filename', () => new tarnwick.Database(42), TypeError, TYPE, 'String expected'],
    ['callback position', () => db.exec('SELECT 1', 5), TypeError, TYPE, 'Argument 1 must be a function'],
    ['closed connection', () => closed.interrupt(), Error, STATE, 'Database is not open'],
    ['integer mode', () => db.configure('integerMode', 'huge'), TypeError, VALUE,
      "integerMode must be one of 'number', 'bigint', 'mixed'"],
    ['configure option', () => db.configure('nope', 1), TypeError, VALUE, 'nope is not a valid configuration option'],
    // Native checks under the friendly methods, which refuse these values themselves
    // with messages of their own (lib.database-extras.test.js).
    ['progress period', () => db._progressFlag(token, 0), TypeError, VALUE,
      'progress period must be a positive integer (VM instructions)'],
    ['conflict decision', () => db._applyChangeset(new Uint8Array(0), 7, null, null), TypeError, VALUE,
      'conflict decision must be CHANGESET_ABORT, CHANGESET_OMIT or CHANGESET_REPLACE'],
    ['image bytes', () => db.deserialize('abc'), TypeError, TYPE,
      'Cannot deserialize a database: a Buffer, Uint8Array or ArrayBuffer is required'],
    ['finalized statement', () => finalized.getSync(), Error, STATE, 'Statement is already finalized'],
    ['sync with callback', () => statement.getSync(() => {}), TypeError, TYPE, 'Sync methods do not take a callback'],
    ['fetch count', () => statement.fetch(0), TypeError, VALUE, 'fetch count must be a positive integer'],
    ['status counter', () => statement.status(999), RangeError, VALUE, 'Unknown statement status counter 999'],
    ['bind type', () => statement.bind(Symbol('s')), TypeError, TYPE,
      'Cannot bind parameter 1: unsupported type Symbol. Serialize it explicitly (e.g. JSON.stringify) before binding.'],
    ['bind range', () => statement.bind(2n ** 70n), RangeError, VALUE,
      'Cannot bind parameter 1: BigInt 1180591620717411303424 is outside the signed 64-bit integer range'],
    ['getter receiver', () => Object.getOwnPropertyDescriptor(tarnwick.Database.prototype, 'open').get.call({}),
      TypeError, 'ERR_INVALID_THIS', 'Illegal invocation: receiver is not a Database object'],
    ['constructor without new', () => tarnwick.Backup(), TypeError, 'ERR_CONSTRUCT_CALL_REQUIRED',
      'Use the new operator to create new Backup objects'],
    ['Session owner', () => new tarnwick.Session({}, 'main', '', false), TypeError, TYPE, 'Database object expected'],
    ['Blob offset', () => new tarnwick.Blob(db, 'main', 'b', 'x', 1, true).read(new Uint8Array(2), -1),
      RangeError, VALUE, 'blob offset must be a non-negative integer'],
    ['Blob still opening', () => new tarnwick.Blob(db, 'main', 'b', 'x', 1, true).size, Error, STATE,
      'blob.size is not available until the handle has finished opening; read it from the openBlob() ' +
        'callback, or after an awaited read/write (those queue behind the open)'],
    ['changeset bytes', () => tarnwick.invertChangeset('x'), TypeError, TYPE,
      'Cannot invert a changeset: a Buffer, Uint8Array or ArrayBuffer is required'],
    ['row factory generator', () => tarnwick.setRowFactoryGenerator(42), TypeError, TYPE,
      'setRowFactoryGenerator requires a function'],
    ['wrapper name type', () => db.function(1, () => 1), TypeError, TYPE,
      'db.function(): The "name" argument must be of type string. Received type number (1)'],
    ['wrapper name value', () => db.function('', () => 1), TypeError, VALUE,
      "db.function(): The argument 'name' must not be empty. Received ''"],
    ['wrapper unknown option', () => db.deserialize(new Uint8Array(1), { bogus: 1 }), TypeError, VALUE,
      "db.deserialize(): The argument 'options' has an unknown option 'bogus' (known: readOnly, resizable)"],
  ];
  for (const [what, run, errorClass, code, message] of cases) {
    assert.throws(run, (err) => {
      assert.equal(err.constructor, errorClass, what);
      assert.equal(err.code, code, what);
      assert.equal(err.message, message, what);
      return true;
    });
  }
  // Sync misuse on a busy connection is a state error too.
  db.exec('SELECT 1');
  assert.throws(() => statement.getSync(), { name: 'Error', code: STATE });
  await call(db, 'wait');
  await new Promise((resolve) => statement.finalize(resolve));
});
