'use strict';
// A short tour on an in-memory database: open, create, write, read back, close.
// Every call below is asynchronous; the event loop stays free meanwhile.

const { Database } = require('../lib/index.js');

function step(db, method, ...args) {
  return new Promise((resolve, reject) => {
    db[method](...args, (err, ...results) => (err ? reject(err) : resolve(results[0])));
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

  await step(db, 'close');
  console.log('closed');
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
