'use strict';
// Run directly under Bun and Deno (scripts/test-runtimes.js), never by node --test:
// the paths of the add-on that the documentation's examples do not reach, each of
// which once crashed or misbehaved under one of them. Exits 0 once every check
// passed; a failed check throws.
const assert = require('node:assert/strict');
const tarnwick = require('../../lib/index.js');
const { Database, Statement } = tarnwick;
const { open } = require('../../lib/promises/index.js');

const call = (fn) => new Promise((resolve, reject) => fn((err, ...results) => (err ? reject(err) : resolve(results))));

async function main() {
  // The classes called without `new` throw as under Node.js, whatever the receiver
  // (Deno runs the constructor of such a call, with `undefined` as new.target).
  const withoutNew = [
    ['Database', TypeError, undefined, "Class constructors cannot be invoked without 'new'"],
    ['Statement', TypeError, undefined, "Class constructors cannot be invoked without 'new'"],
    ['Backup', TypeError, 'ERR_CONSTRUCT_CALL_REQUIRED', 'Use the new operator to create new Backup objects'],
    ['Session', TypeError, 'ERR_CONSTRUCT_CALL_REQUIRED', 'Use the new operator to create new Session objects'],
    ['Blob', TypeError, 'ERR_CONSTRUCT_CALL_REQUIRED', 'Use the new operator to create new Blob objects'],
  ];
  for (const [name, errorClass, code, message] of withoutNew) {
    const Class = tarnwick[name];
    for (const receiver of [tarnwick, undefined, {}]) {
      assert.throws(() => Class.call(receiver, ':memory:'), (err) => {
        assert.equal(err.constructor, errorClass, name);
        assert.equal(err.code, code, name);
        assert.equal(err.message, message, name);
        return true;
      });
    }
  }
  console.log('constructors without new: ok');

  const db = await open(':memory:');
  await db.exec('CREATE TABLE t (v INTEGER)');
  await db.run('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) INSERT INTO t SELECT i FROM n');

  // each(): rows delivered while the worker steps (a callback scope per wake-up),
  // more rows than the channel holds, so the worker also waits for room.
  const stmt = new Statement(db.native, 'SELECT v FROM t ORDER BY v');
  let sum = 0;
  const [count] = await call((done) => stmt.each((err, row) => {
    assert.equal(err, null);
    sum += row.v;
    if (row.v === 1) { const until = Date.now() + 100; while (Date.now() < until); }
  }, done));
  assert.equal(count, 5000);
  assert.equal(sum, 5000 * 5001 / 2);
  await call((done) => stmt.finalize(done));
  console.log('each: ok');

  // A user function whose worker has to sleep until the JavaScript thread answers
  // (the JavaScript thread is busy when the call arrives).
  db.function('twice', (x) => x * 2);
  const pending = db.get('SELECT twice(21) AS v');
  const until = Date.now() + 50;
  while (Date.now() < until);
  assert.deepEqual(await pending, { v: 42 });
  console.log('user function: ok');

  // Hook events through the event channel.
  const changes = [];
  db.on('change', (kind, database, table) => changes.push(`${kind} ${table}`));
  await db.run('DELETE FROM t WHERE v = 1');
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(changes, ['delete t']);
  console.log('events: ok');

  // Rows through the batch builders, array rows and for await.
  assert.equal((await db.all('SELECT v FROM t LIMIT 3', [], { rowMode: 'array' })).length, 3);
  let seen = 0;
  for await (const row of db.iterate('SELECT v FROM t')) seen += row.v > 0 ? 1 : 0;
  assert.equal(seen, 4999);
  console.log('rows: ok');
  await db.close();

  // process.exit() with a statement still running: the exit interrupts it and
  // waits for its worker to leave.
  const native = new Database(':memory:');
  const forever = new Statement(native, 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n', (err) => {
    assert.equal(err, null);
    forever.all(() => {});
    setTimeout(() => {
      console.log('exit with work in flight: ok');
      process.exit(0);
    }, 50);
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
