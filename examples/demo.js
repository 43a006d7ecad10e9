'use strict';
// A short tour on an in-memory database: open, create, write, read back, close.
// Every call below is asynchronous; the event loop stays free meanwhile.

const { Database, Statement } = require('../lib/index.js');

function step(target, method, ...args) {
  return new Promise((resolve, reject) => {
    target[method](...args, (err, ...results) => (err ? reject(err) : resolve(results[0])));
  });
}

function prepare(db, sql) {
  return new Promise((resolve, reject) => {
    const statement = new Statement(db, sql, (err) => (err ? reject(err) : resolve(statement)));
  });
}

async function main() {
  const db = new Database(':memory:');
  await new Promise((resolve, reject) => {
    db.once('open', resolve);
    db.once('error', reject);
  });
  console.log('opened an in-memory database');

  await step(db, 'exec', `
    CREATE TABLE lakes (id INTEGER PRIMARY KEY, name TEXT NOT NULL, depth_m REAL);
    INSERT INTO lakes (name, depth_m) VALUES
      ('Red Tarn', 25.0), ('Blea Tarn', 14.0), ('Small Water', 16.0);`);
  console.log('created a table and inserted 3 rows');

  const failure = await step(db, 'exec', 'INSERT INTO lakes (name) VALUES (NULL)').catch((e) => e);
  console.log(`a constraint violation comes back as an error you can act on: ${failure.code}`);
  console.log(`rows changed by the last statement: ${db.changes}`);

  const insert = await prepare(db, 'INSERT INTO lakes (name, depth_m) VALUES (?, ?)');
  await step(insert, 'run', 'Sprinkling Tarn', 20.0);
  console.log(`a prepared INSERT added row ${insert.lastID}`);
  insert.finalize();

  const deep = await prepare(db, 'SELECT name, depth_m FROM lakes WHERE depth_m > $min ORDER BY depth_m DESC');
  const rows = await step(deep, 'all', { $min: 15 });
  console.log('lakes deeper than 15 m:', rows.map((r) => `${r.name} (${r.depth_m} m)`).join(', '));
  console.log('the deepest one, read synchronously:', deep.getSync({ $min: 0 }).name);
  await step(deep, 'finalize');

  await step(db, 'close');
  console.log('closed');
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
