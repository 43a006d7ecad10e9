'use strict';
// Run by .ci/run inside a project that installed the packed tarball.
const tarnwick = require('tarnwick');
const promises = require('tarnwick/promises');

const db = new tarnwick.Database(':memory:', (err) => {
  if (err) throw err;
  const st = new tarnwick.Statement(db, 'SELECT 40 + 2 AS answer, sqlite_version() AS sqlite');
  st.get(async (err, row) => {
    if (err) throw err;
    if (row.answer !== 42) throw new Error(`unexpected row ${JSON.stringify(row)}`);
    st.finalize();
    db.close();
    const pdb = await promises.open(':memory:');
    const { n } = await pdb.get('SELECT ? * 2 AS n', 21);
    await pdb.close();
    if (n !== 42) throw new Error(`tarnwick/promises answered ${n}`);
    console.log(`CommonJS: ${JSON.stringify(row)}, tarnwick/promises too (Node.js ${process.version})`);
  });
});
