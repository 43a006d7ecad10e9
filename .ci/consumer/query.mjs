// Run by .ci/run inside a project that installed the packed tarball.
import tarnwick, { Statement, open } from 'tarnwick';
import * as namespace from 'tarnwick';
import * as promises from 'tarnwick/promises';

if (namespace.default !== tarnwick || namespace.Database !== tarnwick.Database) {
  throw new Error('the ESM entry does not match the CommonJS one');
}
const db = await open(':memory:');
const row = await new Promise((resolve, reject) => {
  const st = new Statement(db, 'SELECT 40 + 2 AS answer, sqlite_version() AS sqlite');
  st.get((err, r) => (err ? reject(err) : st.finalize(() => resolve(r))));
});
if (row.answer !== 42) throw new Error(`unexpected row ${JSON.stringify(row)}`);
db.close();
const pdb = await promises.open(':memory:');
const { n } = await pdb.get('SELECT ? * 2 AS n', 21);
await pdb.close();
if (n !== 42) throw new Error(`tarnwick/promises answered ${n}`);
console.log(`ESM: ${JSON.stringify(row)}, tarnwick/promises too (Node.js ${process.version})`);
