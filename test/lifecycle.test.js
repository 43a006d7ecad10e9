'use strict';
// Process-level lifecycle: Workers, garbage collection, the event loop, and
// callbacks that throw values that are not Errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir, openDatabase, call, runNode, LIB } = require('./helpers.js');

test('the module works inside a Worker, independently of the main thread', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { Database } = require(${LIB});
    const db = new Database(':memory:');
    db.exec('CREATE TABLE t(x); INSERT INTO t VALUES (1)', (err) => {
      db.close((closeErr) => parentPort.postMessage({ err: err && err.message, closeErr }));
    });`;
  const worker = new Worker(source, { eval: true });
  const [message] = await Promise.all([
    new Promise((r) => worker.once('message', r)),
    new Promise((r) => worker.once('exit', r)),
  ]);
  assert.deepEqual(message, { err: null, closeErr: null });
});

test('a Worker that exits with an open connection and queued work does not crash the process', () => {
  const source = `
    const { Worker } = require('node:worker_threads');
    const src = "const { Database } = require(${LIB.replace(/"/g, '\\"')});" +
      "const db = new Database(':memory:');" +
      "db.exec('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 3000000) SELECT count(*) FROM c');" +
      "db.exec('SELECT 1');" +
      "setTimeout(() => process.exit(0), 5);";
    let exits = 0;
    for (let i = 0; i < 4; i++) {
      const w = new Worker(src, { eval: true });
      w.on('exit', () => { if (++exits === 4) console.log('all exited'); });
    }`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /all exited/);
});

test('Workers terminated while they construct objects end without a crash', () => {
  // Termination can land inside a constructor, where the object can no longer be
  // wrapped; every class is constructed in the loop.
  const worker = `
    const t = require(${LIB});
    require('node:worker_threads').parentPort.postMessage('constructing');
    for (let i = 0; ; i++) {
      const db = new t.Database(':memory:', () => {});
      const done = () => {};
      new t.Statement(db, 'SELECT 1', done);
      new t.Session(db, 'main', '', false, done);
      new t.Backup(db, ':memory:', 'main', 'main', true, done);
      new t.Blob(db, 'main', 't', 'b', 1, false, done);
      t.iterateChangeset(new Uint8Array(0));
      if (i % 64 === 0) db.close(done);
    }`;
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    let ended = 0;
    for (let i = 0; i < 24; i++) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.once('message', () => setTimeout(() => w.terminate(), 1 + (i % 8)));
      w.on('error', () => {});
      w.on('exit', () => { if (++ended === 24) console.log('workers ended'); });
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'workers ended\n');
});

// At a Worker's end objects are destroyed in no defined order. Calls of statements,
// blobs and sessions waiting in their connection's queue (here behind a transaction
// that never ends) hold counts on those objects: freeing them with the connection
// after the objects went touched freed memory (caught under ASan).
test('Workers terminated with calls of many objects waiting in their connections end cleanly', () => {
  const PROMISES = JSON.stringify(path.join(__dirname, '..', 'lib', 'promises', 'index.js'));
  const worker = `
    const { open } = require(${PROMISES});
    (async () => {
      for (let c = 0; c < 4; c++) {
        const db = await open(':memory:');
        await db.exec('CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(64))');
        const statements = [];
        for (let i = 0; i < 6; i++) statements.push(await db.prepare('SELECT ' + i + ' AS v'));
        const blob = await db.openBlob({ table: 't', column: 'b', rowid: 1 });
        const session = await db.createSession();
        db.transaction(() => new Promise(() => {})).catch(() => {});
        for (let k = 0; k < 3; k++) {
          for (const st of statements) st.get().catch(() => {});
          blob.read(Buffer.alloc(8)).catch(() => {});
          session.changeset().catch(() => {});
        }
      }
      require('node:worker_threads').parentPort.postMessage('waiting');
    })();`;
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    let ended = 0;
    for (let i = 0; i < 16; i++) {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.once('message', () => setTimeout(() => w.terminate(), i % 4));
      w.on('error', (e) => console.log('error', e.message));
      w.on('exit', () => { if (++ended === 16) console.log('workers ended'); });
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'workers ended\n');
});

// The host waits for every worker step before the process exits or a Worker's thread
// ends: SQL that never ends, or steps queued behind a lock, must not hold that up.
test('process.exit() and Worker.terminate() stop running and queued SQL', async (t) => {
  const file = path.join(tempDir(t), 'locked.db');
  const holder = await openDatabase(t, file);
  await call(holder, 'exec', 'CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)');
  // Run in a child (or its Worker): a statement that never ends, an exec that never
  // ends, and statements that wait on the lock this process holds, then `end`.
  const work = (end) => `
    const { Database, Statement } = require(${LIB});
    const FOREVER = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c';
    const mem = new Database(':memory:', () => {
      const forever = new Statement(mem, FOREVER, () => forever.all(() => {}));
      new Database(':memory:').exec(FOREVER);
      const locked = new Database(${JSON.stringify(file)}, () => {
        for (let i = 0; i < 16; i++) new Statement(locked, 'SELECT x FROM t', () => {});
        locked.exec('INSERT INTO t VALUES (2)');
        setTimeout(() => { ${end} }, 100);
      });
    });`;
  const inWorker = (end) => `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(${JSON.stringify(work(end))}, { eval: true });
    worker.on('message', () => worker.terminate().then(() => console.log('terminated')));
    worker.on('exit', () => console.log('exited'));`;
  const cases = [
    ['process.exit()', work('console.log("exiting"); process.exit(0);'), /^exiting$/],
    ['Worker.terminate()', inWorker('require("node:worker_threads").parentPort.postMessage("go");'), /^exited\nterminated$/],
    ['process.exit() in a Worker', inWorker('process.exit(0);'), /^exited$/],
  ];
  for (const [name, source, output] of cases) {
    const child = runNode(source, [], { timeout: 5000 });
    assert.equal(child.signal, null, `${name}: still waiting after 5 s`);
    assert.equal(child.status, 0, `${name}: ${child.stderr}`);
    assert.match(child.stdout.trim(), output, name);
  }
});

test('idle, closed or unreferenced connections do not keep the process alive', () => {
  const source = `
    const { Database } = require(${LIB});
    const a = new Database(':memory:');
    const b = new Database(':memory:', () => b.close());
    new Database(':memory:');
    console.log('started');`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.signal, null);
  assert.match(result.stdout, /started/);
});

test('a garbage-collected open connection closes its file', (t) => {
  const file = path.join(tempDir(t), 'gc.db');
  const source = `
    const fs = require('node:fs');
    const { Database } = require(${LIB});
    const file = ${JSON.stringify(file)};
    (function () {
      const db = new Database(file);
      db.exec('PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)', (err) => {
        if (err) throw err;
        if (!fs.existsSync(file + '-wal')) throw new Error('expected a WAL file while open');
        setImmediate(collect);
      });
    })();
    function collect(round = 0) {
      globalThis.gc();
      // The last connection to a WAL database removes the -wal file when it closes.
      if (!fs.existsSync(file + '-wal')) { console.log('closed'); return; }
      if (round > 50) throw new Error('connection was not closed by garbage collection');
      setTimeout(() => collect(round + 1), 20);
    }`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /closed/);
});

// For the children below (run with --expose-gc): whether the connection to the WAL
// database `file` was closed by garbage collection (the last connection to a WAL
// database removes the -wal file when it closes).
const COLLECTED = `async function collected(file) {
      for (let round = 0; round < 50 && fs.existsSync(file + '-wal'); round++) {
        globalThis.gc();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return !fs.existsSync(file + '-wal');
    }`;

test('a dropped open connection closes once collected, whatever it and its objects reach', (t) => {
  const dir = tempDir(t);
  // Each case opens a WAL database (the -wal file goes with the last connection),
  // leaves objects made on it unfinished where the connection reaches them, and
  // drops everything.
  const source = `
    const fs = require('node:fs');
    const path = require('node:path');
    const t = require(${LIB});
    const P = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'promises', 'index.js'))});
    const dir = ${JSON.stringify(dir)};
    const SETUP = 'PRAGMA journal_mode = WAL; CREATE TABLE t(x); CREATE TABLE b(id INTEGER PRIMARY KEY, data BLOB); INSERT INTO b VALUES (1, zeroblob(10))';
    const cases = {
      'statement held by the connection': (db, done) => { db.kept = new t.Statement(db, 'SELECT 1', done); },
      'statement reached by a listener': (db, done) => { const s = new t.Statement(db, 'SELECT 1', done); db.on('error', () => s); },
      'blob held by the connection': (db, done) => { db.kept = new t.Blob(db, 'main', 'b', 'data', 1, false, done); },
      'session held by the connection': (db, done) => { db.kept = new t.Session(db, 'main', 't', false, done); },
      'backup held by the connection': (db, done) => { db.kept = new t.Backup(db, path.join(dir, 'copy-' + Date.now() + '.db'), 'main', 'main', true, done); },
    };
    ${COLLECTED}
    (async () => {
      let n = 0;
      for (const [name, make] of Object.entries(cases)) {
        const file = path.join(dir, 'c' + ++n + '.db');
        await new Promise((resolve, reject) => {
          const db = new t.Database(file);
          db.exec(SETUP, (err) => (err ? reject(err) : make(db, (e) => (e ? reject(e) : resolve()))));
        });
        console.log(name + ': ' + ((await collected(file)) ? 'closed' : 'open'));
      }
      // The promise layer relays the connection's events and caches its statements.
      const file = path.join(dir, 'promises.db');
      await (async () => {
        const db = await P.open(file, { wal: true });
        db.on('error', () => {});
        await db.get('SELECT 1');
      })();
      console.log('promise database with a listener: ' + ((await collected(file)) ? 'closed' : 'open'));
    })().catch((e) => { console.error(e); process.exitCode = 1; });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), [
    'statement held by the connection: closed',
    'statement reached by a listener: closed',
    'blob held by the connection: closed',
    'session held by the connection: closed',
    'backup held by the connection: closed',
    'promise database with a listener: closed',
  ]);
});

// What a connection registers is called from its queries, so it often closes over
// the connection: a registration must not keep a dropped connection alive either.
test('a dropped open connection closes once collected, with functions, collations, a progress callback or a table registered', (t) => {
  const dir = tempDir(t);
  const source = `
    const fs = require('node:fs');
    const path = require('node:path');
    const t = require(${LIB});
    const P = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'promises', 'index.js'))});
    const dir = ${JSON.stringify(dir)};
    // Each case registers on db (its functions close over it) and gives the query
    // that calls what it registered. The query runs to its end, and once more as a
    // statement the connection keeps, stepped to its first row only (a scan of the
    // table is left open).
    const cases = {
      'scalar function': (db) => { db.function('f', (x) => (db ? x + 1 : 0)); return 'SELECT f(x) FROM t'; },
      'aggregate': (db) => { db.aggregate('agg', { start: () => [db], step: (a, x) => a, result: (a) => a.length }); return 'SELECT agg(x) FROM t'; },
      'window function': (db) => {
        db.aggregate('win', { start: 0, step: (a, x) => a + x, inverse: (a, x) => (db ? a - x : a) });
        return 'SELECT win(x) OVER (ROWS 1 PRECEDING) FROM t';
      },
      'collation': (db) => { db.collation('c', (a, b) => (db ? a.localeCompare(b) : 0)); return 'SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE c'; },
      'progress callback': (db) => { db.progress(() => !db, { period: 1 }); return 'SELECT x FROM t'; },
      'table': (db) => { db.table('gen', { columns: ['v'], rows: function* () { for (let i = 0; i < 100; i++) yield [db ? i : 0]; } }); return 'SELECT v FROM gen'; },
    };
    ${COLLECTED}
    const SETUP = 'PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)';
    (async () => {
      let n = 0;
      for (const [name, register] of Object.entries(cases)) {
        const file = path.join(dir, 'r' + ++n + '.db');
        await new Promise((resolve, reject) => {
          const db = new t.Database(file);
          db.exec(SETUP, (err) => {
            if (err) return reject(err);
            const sql = register(db);
            const statement = new t.Statement(db, sql, (e) => {
              if (e) return reject(e);
              statement.all((e2, rows) => {
                if (e2 || rows.length === 0) return reject(e2 || new Error('no rows'));
                db.kept = new t.Statement(db, sql, (e3) => (e3 ? reject(e3) : db.kept.get((e4) => (e4 ? reject(e4) : resolve()))));
              });
            });
          });
        });
        console.log(name + ': ' + ((await collected(file)) ? 'closed' : 'open'));
        const promised = path.join(dir, 'p' + n + '.db');
        await (async () => {
          const db = await P.open(promised, { wal: true });
          await db.exec(SETUP);
          const sql = register(db);
          await db.all(sql);
          db.kept = await db.prepare(sql);
          await db.kept.get();
        })();
        console.log('promise database, ' + name + ': ' + ((await collected(promised)) ? 'closed' : 'open'));
      }
    })().catch((e) => { console.error(e); process.exitCode = 1; });`;
  const result = runNode(source, ['--expose-gc']);
  assert.equal(result.status, 0, result.stderr);
  const kinds = ['scalar function', 'aggregate', 'window function', 'collation', 'progress callback', 'table'];
  assert.deepEqual(result.stdout.trim().split('\n'),
    kinds.flatMap((kind) => [`${kind}: closed`, `promise database, ${kind}: closed`]));
});

test('callbacks that throw non-Error values behave like thrown Errors', () => {
  const source = `
    const { Database } = require(${LIB});
    const thrown = [];
    process.on('uncaughtException', (e) => thrown.push(e === undefined ? 'undefined' : e === null ? 'null' : e));
    const db = new Database(':memory:');
    db.exec('SELECT 1', () => { throw undefined; });
    db.exec('SELECT 1', () => { throw null; });
    db.exec('SELECT 1', () => { throw 'text'; });
    db.exec('SELECT 1', () => { throw 42; });
    db.on('error', () => { throw 'from listener'; });
    db.exec('NOT SQL');
    db.close(() => console.log(JSON.stringify(thrown)));`;
  const result = runNode(source);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout.trim()), ['undefined', 'null', 'text', 42, 'from listener']);
});
