'use strict';
// Run by .ci/run inside a project that installed the packed tarball.
const tarnwick = require('tarnwick');

const db = new tarnwick.Database(':memory:', (err) => {
  if (err) throw err;
  const st = new tarnwick.Statement(db, 'SELECT 40 + 2 AS answer, sqlite_version() AS sqlite');
  st.get((err, row) => {
    if (err) throw err;
    if (row.answer !== 42) throw new Error(`unexpected row ${JSON.stringify(row)}`);
    console.log(`CommonJS: ${JSON.stringify(row)} (Node.js ${process.version})`);
    st.finalize();
    db.close();
  });
});
