'use strict';
// db.close() runs behind every call issued before it: the first page of a loop
// whose next() came before close() should still be read. It is refused today
// ("The database is closing"): the page is issued only after the statement has
// been acquired, one await later, behind the close. Marked todo until the loop
// issues its first page in its place (reported, not fixed here: the promise
// layer's call paths are being changed on another branch).
const test = require('node:test');
const assert = require('node:assert/strict');
const { open } = require('../lib/promises/index.js');

test('the first page of a loop begun before close() is read', { todo: 'refused with "The database is closing"' }, async () => {
  for (const [what, begin] of [
    ['db.iterate()', async (db) => db.iterate('SELECT v FROM t')],
    ['stmt.iterate()', async (db) => (await db.prepare('SELECT v FROM t')).iterate()],
  ]) {
    const db = await open(':memory:');
    await db.exec('CREATE TABLE t (v); INSERT INTO t VALUES (1), (2)');
    const rows = (await begin(db))[Symbol.asyncIterator]();
    const first = rows.next();
    const closed = db.close();
    assert.deepEqual(await first, { value: { v: 1 }, done: false }, what);
    await closed;
  }
});
