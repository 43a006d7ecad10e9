'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { tarnwick, tempDir, openDatabase, closeDatabase, runNode, LIB, closeAfter } = require('./helpers.js');

// Relative names resolve against the working directory, so the cases run in a child
// process started in a fresh temporary directory. In the SQL and the allowed entries
// "{cwd}" stands for that directory as the child sees it, "{cwd\}" for it written
// with backslashes. The child prints, for each statement, null or the error code.
function runInDirectory(t, groups) {
  const dir = tempDir(t);
  const source = `
    const tarnwick = require(${LIB});
    const fs = require('node:fs');
    const groups = ${JSON.stringify(groups)};
    const cwd = process.cwd();
    const fill = (s) => s.split('{cwd}').join(cwd).split('{cwd\\\\}').join(cwd.replace(/\\//g, '\\\\'));
    const exec = (db, sql) => new Promise((resolve) => db.exec(sql, (err) => resolve(err)));
    (async () => {
      const results = [];
      for (const group of groups) {
        const mode = tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE | tarnwick.OPEN_FULLMUTEX |
          (group.uri ? tarnwick.OPEN_URI : 0);
        const db = await new Promise((resolve, reject) => {
          const d = new tarnwick.Database(':memory:', mode, (err) => (err ? reject(err) : resolve(d)));
        });
        db.attachGate(group.allowed.map(fill));
        for (const sql of group.sql) {
          const err = await exec(db, fill(sql));
          results.push(err ? err.code : null);
          if (!err && sql.startsWith('ATTACH')) await exec(db, 'DETACH a');
        }
        await new Promise((resolve) => db.close(resolve));
      }
      console.log(JSON.stringify({ results, files: fs.readdirSync(cwd).sort() }));
    })();
  `;
  const child = runNode(source, [], { cwd: dir });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

const attach = (name) => `ATTACH '${name}' AS a`;

test('an enabled gate answers each ATTACH as SQLite would open it', (t) => {
  // [sql, allowed?] per connection.
  const uriCases = [
    [attach(':memory:'), true],
    [attach('{cwd}/allowed.db'), true],
    [attach('allowed.db'), true],                      // relative, joined to the directory
    [attach('./allowed.db'), false],                   // no normalisation of dot segments
    [attach('other.db'), false],
    [attach('{cwd}/other.db'), false],
    [attach('file:allowed.db'), false],                // a listed entry is compared as written
    [attach('{cwd}/bs.db'), true],                     // listed with backslashes
    // Outside Windows a backslash in a name is an ordinary character: this is a file
    // in the working directory, not the listed {cwd}/allowed.db.
    [attach('{cwd\\}\\allowed.db'), false],
    [attach(''), true],                                // the anonymous temporary database
    [attach('file:?mode=rwc'), true],                  // the same as a URI
    // Genuine in-memory URIs.
    [attach('file::memory:?cache=shared'), true],
    [attach('file:x?mode=memory'), true],
    [attach('file:mem?mod%65=memor%79'), true],        // percent-decoded key and value
    [attach('file:%3Amemory%3A'), true],
    [attach('file:mem?mode=memory&vfs=unix'), true],   // the default VFS
    [attach('file:mem?mode=memory#&mode=rwc'), true],  // the fragment ends the query
    [attach('file:mem?mode=memory&MODE=rwc'), true],   // keys are case-sensitive
    // Ordinary files that merely look like in-memory names.
    [attach('file:secret.db?x=mode=memory'), false],
    [attach('file:secret2.db?vfs=unix&foo=mode=memory'), false],
    [attach('file::memory:backup.db'), false],         // the path is ":memory:backup.db"
    [attach('file:x?mode=memory&mode=rwc'), false],    // the last mode= wins
    [attach('FILE::MEMORY:'), false],                  // the scheme is lower case only
    [attach('file:mem?mode=memory%00&mode=rwc'), false],
    [attach('file:mem?mode=memory&=x&mode=rwc'), false],
    [attach('file:mem?mode=memory&vfs=unix-dotfile'), false],
    [attach('file://elsewhere/mem?mode=memory'), false],
    // A name SQL computes is unknown when the statement is prepared.
    ["ATTACH 'allo' || 'wed.db' AS a", false],
    // VACUUM INTO attaches its target: the gate sees the name it computed.
    ["VACUUM INTO 'copy.db'", false],
    ["VACUUM INTO 'co' || 'py.db'", false],
    ["VACUUM INTO 'file:copy.db?vfs=unix&x=mode=memory'", false],
    ["VACUUM INTO '{cwd}/vacuum-copy.db'", true],
    ['VACUUM', true],
    // The temporary-file directory is a file-system location too.
    ["PRAGMA temp_store_directory = '{cwd}'", false],
    ["PRAGMA main.TEMP_STORE_DIRECTORY('{cwd}')", false],
    ['PRAGMA temp_store_directory', true],
  ];
  // Without OPEN_URI nothing is a URI: "file:..." names are relative file names.
  const plainCases = [
    [attach('file::memory:'), true],                   // listed, as a relative file
    [attach('file::memory:?cache=shared'), false],
    [attach('file:x?mode=memory'), false],
    [attach('FILE::MEMORY:'), false],
    [attach(':memory:'), true],
  ];
  // An empty list admits only names that open no file.
  const emptyListCases = [
    [attach('{cwd}/allowed.db'), false],
    [attach('allowed.db'), false],
    [attach(':memory:'), true],
    [attach('file:x?mode=memory'), true],
  ];
  const groups = [
    { uri: true, allowed: ['{cwd}/allowed.db', '{cwd}/vacuum-copy.db', '{cwd\\}\\bs.db'], cases: uriCases },
    { uri: false, allowed: ['{cwd}/file::memory:'], cases: plainCases },
    { uri: true, allowed: [], cases: emptyListCases },
  ];
  const { results, files } = runInDirectory(t, groups.map((g) => ({ ...g, sql: g.cases.map(([sql]) => sql) })));
  const expected = groups.flatMap((g) => g.cases.map(([, allowed]) => (allowed ? null : 'SQLITE_AUTH')));
  const sql = groups.flatMap((g) => g.cases.map(([s]) => s));
  assert.deepEqual(results.map((r, i) => [sql[i], r]), expected.map((r, i) => [sql[i], r]));
  // Only the allowed file names exist: no denied attempt and no in-memory name made a file.
  assert.deepEqual(files, ['allowed.db', 'bs.db', 'file::memory:', 'vacuum-copy.db']);
});

// Names built from URI fragments that SQLite parses in unusual ways. Each is attached
// once through the gate (empty list) and once on an ungated connection; whatever the
// gate lets through must open no file, and whatever SQLite opens without a file must
// pass the gate unless it names another VFS.
test('the gate agrees with SQLite on generated file: URIs', (t) => {
  const parts = ['mode', '=', '&', '?', 'memory', 'rwc', 'x', '%00', '%6D', '%3D', '%26', '#',
    ':memory:', 'vfs=unix', 'vfs=unix-none', 'cache=shared', '%3A', 'MODE', '?mode=memory',
    '&mode=memory', 'mode=rwc'];
  let seed = 12345;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return (seed >>> 8) % n;
  };
  const pick = (count) => Array.from({ length: count }, () => parts[random(parts.length)]).join('');
  const names = [];
  for (let i = 0; i < 400; i++) {
    // Mostly a path and a query, sometimes fragments only.
    names.push(random(4) === 0 ? `file:${pick(1 + random(6))}` : `file:${pick(random(3))}?${pick(1 + random(6))}`);
  }
  const dir = tempDir(t);
  const source = `
    const tarnwick = require(${LIB});
    const fs = require('node:fs');
    const names = ${JSON.stringify(names)};
    const mode = tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE | tarnwick.OPEN_URI;
    const open = () => new Promise((resolve, reject) => {
      const d = new tarnwick.Database(':memory:', mode, (err) => (err ? reject(err) : resolve(d)));
    });
    const exec = (db, sql) => new Promise((resolve) => db.exec(sql, (err) => resolve(err)));
    (async () => {
      const gated = await open();
      gated.attachGate([]);
      const plain = await open();
      const out = [];
      for (const name of names) {
        const sql = "ATTACH '" + name + "' AS a";
        const gateErr = await exec(gated, sql);
        if (!gateErr) await exec(gated, 'DETACH a');
        const filesAfterGate = fs.readdirSync('.').length;
        const plainErr = await exec(plain, sql);
        const created = fs.readdirSync('.');
        for (const f of created) fs.rmSync(f, { recursive: true, force: true });
        if (!plainErr) await exec(plain, 'DETACH a');
        out.push({ name, gate: gateErr ? gateErr.code : null, filesAfterGate,
                   opened: !plainErr, madeFile: created.length > 0 });
      }
      console.log(JSON.stringify(out));
    })();
  `;
  const child = runNode(source, [], { cwd: dir });
  assert.equal(child.status, 0, child.stderr);
  const out = JSON.parse(child.stdout);
  let allowed = 0;
  let denied = 0;
  let opened = 0;
  for (const r of out) {
    assert.equal(r.filesAfterGate, 0, `${r.name}: the gated attempt made a file`);
    const passed = r.gate !== 'SQLITE_AUTH';
    if (passed) allowed++;
    else denied++;
    if (!r.opened) continue;
    opened++;
    if (passed) assert.equal(r.madeFile, false, `${r.name} passed the gate but opens a file`);
    else if (!r.name.includes('vfs=unix-none')) {
      assert.equal(r.madeFile, true, `${r.name} opens no file but the gate refused it`);
    }
  }
  // The generator reaches both sides.
  assert.ok(allowed > 50 && denied > 50 && opened > 100,
    `allowed ${allowed}, denied ${denied}, opened ${opened}`);
});

// The native method under db.attachGate(), which hands it (enabled, allowedPaths):
// its own checks stand behind the friendly method's (lib.database-extras.test.js), and
// the values the friendly method never passes (numbers) must not leave the gate open.
test('malformed gate arguments throw their TypeError and queue nothing', (t) => {
  const EXPECTS = 'attach gate expects (enabled, allowedPaths)';
  const ARRAY = 'attach gate requires an array of allowed paths';
  const cases = [
    [[], EXPECTS],
    [['yes', []], EXPECTS],
    [[null, []], EXPECTS],
    [[undefined, []], EXPECTS],
    [[{}, []], EXPECTS],
    [[true], ARRAY],
    [[1, '/a.db'], ARRAY],
    [[true, null], ARRAY],
    [[true, { 0: '/a.db', length: 1 }], ARRAY],
    [[true, ['/a.db', 5]], 'allowed attach path 1 must be a string'],
    [[true, [null]], 'allowed attach path 0 must be a string'],
    [[0.5, [new String('/a.db')]], 'allowed attach path 0 must be a string'],
  ];
  const db = closeAfter(t, new tarnwick.Database(':memory:'));  // still opening: anything scheduled is queued
  cases.forEach(([args, message], i) => {
    assert.throws(() => db._setAttachGate(...args), { name: 'TypeError', message }, `case ${i}`);
  });
  const paths = ['/a.db'];
  Object.defineProperty(paths, 1, { get() { throw new Error('from a getter'); } });
  assert.throws(() => db._setAttachGate(true, paths), { message: 'from a getter' });
  assert.equal(db.queued, 0);

  // Disabled: the second argument is not looked at.
  assert.equal(db._setAttachGate(false, 'ignored'), db);
  assert.equal(db._setAttachGate(0), db);
  assert.equal(db._setAttachGate(true, []), db);
  assert.equal(db.queued, 3);
  return closeDatabase(db);
});

test('a number switches the gate on when it is truthy', async (t) => {
  const file = require('node:path').join(tempDir(t), 'x.db');
  const db = await openDatabase(t);
  const attachFile = () => new Promise((resolve) => db.exec(`ATTACH '${file}' AS x`, resolve));
  // 0.5 and 2**32 are 0 as 32-bit integers; they must not leave the gate open.
  for (const on of [1, -1, 0.5, 2 ** 32]) {
    db._setAttachGate(on, []);
    assert.equal((await attachFile()).code, 'SQLITE_AUTH', String(on));
  }
  for (const off of [0, NaN, false]) {
    db._setAttachGate(off);
    assert.equal(await attachFile(), null, String(off));
    await new Promise((resolve) => db.exec('DETACH x', resolve));
  }
  assert.equal(fs.existsSync(file), true);
});
