// Run by .ci/run inside a project that installed the packed tarball.
import tarnwick from 'tarnwick';
import * as namespace from 'tarnwick';

if (namespace.default !== tarnwick) throw new Error('the namespace import has no default export');
const db = await tarnwick.open(':memory:');
const row = await new Promise((resolve, reject) => {
  const st = new tarnwick.Statement(db, 'SELECT 40 + 2 AS answer, sqlite_version() AS sqlite');
  st.get((err, r) => (err ? reject(err) : st.finalize(() => resolve(r))));
});
if (row.answer !== 42) throw new Error(`unexpected row ${JSON.stringify(row)}`);
console.log(`ESM: ${JSON.stringify(row)} (Node.js ${process.version})`);
db.close();
