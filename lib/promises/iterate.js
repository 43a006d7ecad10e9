'use strict';
// for await (const row of db.iterate(sql, params)) / stmt.iterate(params): rows
// read a page at a time with the statement's fetch, so memory stays flat however
// many rows there are. Each page is one call on the database's lane: other calls
// may run between two pages. Leaving the loop early resets the statement (a
// statement of db.iterate() is finalized).

const { abortError } = require('./errors.js');

const PAGE_ROWS = 512;

// `acquire()` → { prepared, owned } or a Promise of it; it may throw the reason the
// iteration cannot start.
async function* iterate(connection, where, acquire, params, options, base) {
  const { scope, rowMode, signal, args } = connection.readIteration(where, params, options, base);
  const { prepared, owned } = await acquire(scope);
  let finished = false;
  try {
    let first = true;
    for (;;) {
      const page = await connection.submit(scope, (job) => {
        prepared.fetch(job, PAGE_ROWS, first ? prepared.params(where, args) : undefined, rowMode);
      }, signal);
      first = false;
      const rows = page.rows;
      for (let i = 0; i < rows.length; i++) {
        if (signal !== undefined && signal.aborted) throw abortError(signal);
        yield rows[i];
      }
      if (page.done) break;
    }
    finished = true;
  } finally {
    if (owned) prepared.finalize();
    else if (!finished) prepared.reset();
    if (owned) connection.release(prepared);
  }
}

module.exports = { iterate, PAGE_ROWS };
