'use strict';
// `npm start`: the main job end to end through tarnwick/promises, on in-memory
// databases. Every call is asynchronous: SQLite runs on the thread pool.

const { open } = require('tarnwick/promises');

async function main() {
  const db = await open(':memory:');
  console.log('opened an in-memory database');

  await db.exec('CREATE TABLE lakes (id INTEGER PRIMARY KEY, name TEXT NOT NULL, depth_m REAL)');
  console.log('created the table lakes');

  // Changes are recorded from here on, to be replayed on a second database.
  const session = await db.createSession({ table: 'lakes' });
  db.on('change', (kind, database, table, rowid) => console.log(`  change event: ${kind} ${table} row ${rowid}`));

  const lakes = [['Red Tarn', 25], ['Blea Tarn', 14], ['Small Water', 16], ['Sprinkling Tarn', 20]];
  await db.transaction(async (tx) => {
    for (const [name, depth] of lakes) await tx.run('INSERT INTO lakes (name, depth_m) VALUES (?, ?)', [name, depth]);
  });
  console.log(`inserted ${lakes.length} lakes in one transaction`);
  db.removeAllListeners('change');

  db.function('feet', { deterministic: true }, (metres) => Math.round(metres * 3.28084));
  const deep = await db.all('SELECT name, feet(depth_m) AS depth_ft FROM lakes WHERE depth_m > $min ORDER BY depth_m DESC', { min: 15 });
  console.log('deeper than 15 m, in feet by a JavaScript function:', deep.map((r) => `${r.name} (${r.depth_ft} ft)`).join(', '));

  console.log('every lake, row by row with for await:');
  for await (const lake of db.iterate('SELECT name, depth_m FROM lakes ORDER BY name')) {
    console.log(`  ${lake.name}: ${lake.depth_m} m`);
  }

  const failure = await db.run('INSERT INTO lakes (name) VALUES (NULL)').catch((err) => err);
  console.log(`a constraint violation rejects with an error to act on: ${failure.code}`);

  const changeset = await session.changeset();
  await session.close();
  const replica = await open(':memory:');
  await replica.exec('CREATE TABLE lakes (id INTEGER PRIMARY KEY, name TEXT NOT NULL, depth_m REAL)');
  await replica.applyChangeset(changeset);
  const { n } = await replica.get('SELECT count(*) AS n FROM lakes');
  console.log(`applied the session's changeset (${changeset.length} bytes) to a second database: ${n} lakes there`);
  await replica.close();

  const image = await db.serializeToBytes();
  await db.close();
  const reopened = await open(':memory:');
  await reopened.deserialize(image);
  const deepest = await reopened.get('SELECT name FROM lakes ORDER BY depth_m DESC');
  console.log(`serialized the database to ${image.length} bytes, closed it and reopened the image: the deepest lake is ${deepest.name}`);
  await reopened.close();
  console.log('closed');
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
