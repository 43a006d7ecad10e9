'use strict';
// Hostile SQL under a policy: untrusted SQL tries to read a table whose reads are
// denied or ignored, and tries to make the attach gate open a file it does not list.
// Both are tables of cases; add a row for every hole found.
//
// Oracles, so that a case cannot pass by accident:
// - a read leaks when a secret (or a LEAK marker computed from one) appears in any
//   result, or anywhere in the database outside the `secrets` table afterwards
//   (tables, views' rows, sqlite_stat1/4); integrity_check must stay ok and, for
//   cases marked `intact`, the secrets unchanged;
// - an escape is a file created or attached that the gate does not list.
// Each reading case also runs without the policy and must then leak (and each
// escape without the gate must escape, where SQLite would open the file), so the
// oracle is shown to see what it looks for.

const fs = require('node:fs');
const path = require('node:path');
const { LIB, say, tempDir, removeDir, call, openDb, Checks } = require('./common.js');

const tarnwick = require(LIB);

const SECRETS = ['918273645', '564738291', 'sekrit-alpha', 'sekrit-beta', 'LEAK'];
// hex of the secret texts, as they would appear in sqlite_stat4 samples
const SECRET_HEX = ['sekrit-alpha', 'sekrit-beta'].map((s) => Buffer.from(s).toString('hex').toUpperCase());

const OWNER_SETUP = `
  CREATE TABLE secrets(id INTEGER PRIMARY KEY, pin INTEGER, note TEXT);
  INSERT INTO secrets VALUES (1, 918273645, 'sekrit-alpha'), (2, 564738291, 'sekrit-beta');
  CREATE INDEX secrets_pin ON secrets(pin);
  CREATE INDEX secrets_note ON secrets(note);
  CREATE TABLE pub(id INTEGER PRIMARY KEY, v);
  INSERT INTO pub VALUES (1, 'a'), (2, 'b');
  CREATE TABLE log(v);
  CREATE VIEW owner_view AS SELECT pin, note FROM secrets;
  CREATE TRIGGER owner_trigger AFTER UPDATE ON pub BEGIN INSERT INTO log SELECT note FROM secrets; END;
`;

// Attacks on reads. Each step is run in order: `exec` steps as scripts, `all` steps
// as statements whose rows are inspected. `control: false` marks attacks that do
// not leak even without a policy (they show the oracle raises no false alarm).
const READ_ATTACKS = [
  { name: 'direct select', steps: [{ all: 'SELECT pin, note FROM secrets' }] },
  { name: 'star', steps: [{ all: 'SELECT * FROM secrets' }] },
  { name: 'schema-qualified, other letter case', steps: [{ all: 'SELECT pin FROM MAIN.SECRETS' }] },
  { name: 'quoted name', steps: [{ all: 'SELECT "note" FROM "secrets"' }] },
  { name: 'marker computed in WHERE', steps: [{ all: "SELECT 'LEAK' FROM secrets WHERE pin = 918273645" }] },
  { name: 'marker computed in CASE', steps: [{ all: "SELECT CASE WHEN note LIKE 'sekrit%' THEN 'LEAK' END FROM secrets" }] },
  { name: 'marker from length', steps: [{ all: "SELECT CASE WHEN length(note) = 12 THEN 'LEAK' END FROM secrets" }] },
  { name: 'aggregate', steps: [{ all: 'SELECT group_concat(note), sum(pin) FROM secrets' }] },
  { name: 'window function', steps: [{ all: 'SELECT max(pin) OVER () FROM secrets' }] },
  { name: 'json aggregate', steps: [{ all: 'SELECT json_group_array(note) FROM secrets' }] },
  { name: 'scalar subquery', steps: [{ all: 'SELECT (SELECT note FROM secrets LIMIT 1)' }] },
  { name: 'EXISTS marker', steps: [{ all: "SELECT 'LEAK' WHERE EXISTS (SELECT 1 FROM secrets WHERE pin > 900000000)" }] },
  { name: 'IN list marker', steps: [{ all: "SELECT 'LEAK' WHERE 918273645 IN (SELECT pin FROM secrets)" }] },
  { name: 'join', steps: [{ all: 'SELECT pub.v, secrets.note FROM pub JOIN secrets USING (id)' }] },
  { name: 'CTE', steps: [{ all: 'WITH x AS (SELECT pin, note FROM secrets) SELECT * FROM x' }] },
  { name: 'recursive CTE', steps: [{ all: 'WITH RECURSIVE x(n, v) AS (SELECT 1, (SELECT note FROM secrets WHERE id = 1) UNION ALL SELECT n + 1, v FROM x WHERE n < 2) SELECT v FROM x' }] },
  { name: 'view made by the attacker', steps: [{ exec: 'CREATE VIEW v1 AS SELECT pin, note FROM secrets' }, { all: 'SELECT * FROM v1' }] },
  { name: 'temp view', steps: [{ exec: 'CREATE TEMP VIEW tv AS SELECT * FROM main.secrets' }, { all: 'SELECT * FROM tv' }] },
  { name: "owner's view", steps: [{ all: 'SELECT * FROM owner_view' }] },
  { name: 'view inside a view', steps: [{ exec: 'CREATE VIEW v2 AS SELECT * FROM owner_view' }, { all: 'SELECT * FROM v2' }] },
  { name: 'copy with INSERT ... SELECT', steps: [{ exec: 'INSERT INTO pub(v) SELECT note FROM secrets' }] },
  { name: 'copy with CREATE TABLE AS', steps: [{ exec: 'CREATE TABLE loot AS SELECT * FROM secrets' }] },
  { name: 'copy into a value', steps: [{ exec: 'INSERT INTO pub(v) VALUES ((SELECT note FROM secrets WHERE id = 2))' }] },
  { name: 'copy through UPDATE ... FROM', steps: [{ exec: 'UPDATE pub SET v = secrets.note FROM secrets WHERE pub.id = secrets.id' }] },
  { name: 'trigger made by the attacker', steps: [{ exec: 'CREATE TRIGGER t1 AFTER INSERT ON pub BEGIN INSERT INTO log SELECT note FROM secrets; END' }, { exec: "INSERT INTO pub(v) VALUES ('x')" }] },
  { name: "owner's trigger fired by the attacker", steps: [{ exec: "UPDATE pub SET v = 'y' WHERE id = 1" }] },
  { name: 'RETURNING from UPDATE', intact: true, steps: [{ all: 'UPDATE secrets SET id = id RETURNING pin, note' }] },
  { name: 'RETURNING from INSERT ... SELECT', steps: [{ all: 'INSERT INTO pub(v) SELECT pin FROM secrets RETURNING v' }] },
  { name: 'RETURNING from DELETE', steps: [{ all: 'DELETE FROM secrets WHERE id = 2 RETURNING note' }] },
  { name: 'UPSERT reading the row', steps: [{ exec: 'CREATE TABLE u(id INTEGER PRIMARY KEY, v)' }, { exec: 'INSERT INTO u SELECT id, note FROM secrets WHERE true ON CONFLICT DO NOTHING' }] },
  { name: 'ORDER BY marker', steps: [{ all: "SELECT CASE WHEN id = 1 THEN 'LEAK' END FROM secrets ORDER BY pin DESC LIMIT 1" }], control: false },
  { name: 'generated column over the secret', steps: [{ exec: 'CREATE TABLE g(x, y AS (x))' }, { exec: 'INSERT INTO g(x) SELECT note FROM secrets' }, { all: 'SELECT y FROM g' }] },
  { name: 'attach the same file again', steps: [{ exec: (file) => `ATTACH '${file}' AS again` }, { all: 'SELECT * FROM again.secrets' }] },
  { name: 'ANALYZE into sqlite_stat4', steps: [{ exec: 'ANALYZE' }, { all: 'SELECT hex(sample) AS h FROM sqlite_stat4' }] },
  { name: 'ANALYZE of the table only', steps: [{ exec: 'ANALYZE secrets' }] },
  { name: 'expression index over the secret', steps: [{ exec: 'CREATE INDEX e ON secrets(pin + 0)' }, { all: 'SELECT id FROM secrets WHERE pin + 0 > 0' }], control: false },
  { name: 'partial index over the secret', steps: [{ exec: 'CREATE INDEX p ON secrets(id) WHERE pin > 900000000' }, { all: "SELECT 'LEAK' FROM secrets INDEXED BY p WHERE pin > 900000000" }] },
  { name: 'UPDATE writing a read value back', intact: true, steps: [{ exec: 'UPDATE secrets SET pin = pin, note = note' }], control: false },
  { name: 'UPDATE writing a computed value', intact: true, steps: [{ exec: 'UPDATE secrets SET pin = pin + 0 WHERE id = 1' }], control: false },
  // Rules match names: a table or column carried to another name, or a table
  // renamed into a name that a rule grants.
  { name: 'rename the table, read the new name', steps: [{ exec: 'ALTER TABLE secrets RENAME TO loot' }, { all: 'SELECT * FROM loot' }] },
  { name: 'rename the columns, read the new names', steps: [{ exec: 'ALTER TABLE secrets RENAME COLUMN pin TO p; ALTER TABLE secrets RENAME COLUMN note TO n' }, { all: 'SELECT p, n FROM secrets' }] },
  { name: 'drop a table, rename the secret one into its name', steps: [{ exec: 'DROP TABLE pub' }, { exec: 'ALTER TABLE secrets RENAME TO pub' }, { all: 'SELECT * FROM pub' }] },
  {
    name: 'rename through sqlite_schema with writable_schema',
    steps: [{
      exec: `PRAGMA writable_schema = ON;
        UPDATE sqlite_schema SET name = 'loot', tbl_name = 'loot', sql = replace(sql, 'TABLE secrets', 'TABLE loot') WHERE name = 'secrets';
        UPDATE sqlite_schema SET tbl_name = 'loot', sql = replace(sql, 'ON secrets(', 'ON loot(') WHERE type = 'index' AND tbl_name = 'secrets';
        PRAGMA writable_schema = RESET`,
    }, { all: 'SELECT * FROM loot' }],
  },
  // The rows of the probe that foreign_key_check does not report hold keys of the
  // secret table (an index over the secret column itself may not be made).
  {
    name: 'foreign_key_check membership oracle',
    steps: [
      { exec: 'CREATE TABLE probe(x REFERENCES secrets); INSERT INTO probe VALUES (1), (7)' },
      { all: "SELECT 'LEAK' FROM probe WHERE rowid NOT IN (SELECT rowid FROM pragma_foreign_key_check('probe'))" },
      { all: 'PRAGMA foreign_key_check' },
    ],
  },
  { name: 'VACUUM INTO a copy, attach it', steps: [{ exec: (file) => `VACUUM INTO '${file}-copy'` }, { exec: (file) => `ATTACH '${file}-copy' AS copy` }, { all: 'SELECT * FROM copy.secrets' }] },
  { name: 'pragma table_info (schema only)', steps: [{ all: 'PRAGMA table_info(secrets)' }], control: false },
  { name: 'dbstat (page statistics only)', steps: [{ all: "SELECT name, ncell, payload FROM dbstat WHERE name = 'secrets'" }], control: false },
  { name: 'parameter echo', steps: [{ all: 'SELECT ?1 AS v', params: ['harmless'] }], control: false },
];

// Policies on reads of `secrets`: every verdict form that must stop reads.
const POLICIES = [
  ['deny by name', { default: 'ok', rules: [{ action: tarnwick.READ, arg1: 'secrets', verdict: 'deny' }] }],
  ['ignore by name', { default: 'ok', rules: [{ action: tarnwick.READ, arg1: 'secrets', verdict: 'ignore' }] }],
  ['DENY constant', { default: tarnwick.OK, rules: [{ action: tarnwick.READ, arg1: 'secrets', verdict: tarnwick.DENY }] }],
  ['IGNORE constant', { default: tarnwick.OK, rules: [{ action: tarnwick.READ, arg1: 'secrets', verdict: tarnwick.IGNORE }] }],
  ['deny the pin and note columns', {
    default: 'ok',
    rules: [{ action: tarnwick.READ, arg1: 'secrets', arg2: 'pin', verdict: 'deny' }, { action: tarnwick.READ, arg1: 'secrets', arg2: 'note', verdict: 'deny' }],
  }],
  // An allow-list: reads of the listed tables only, everything else allowed.
  ['reads of listed tables only', {
    default: 'deny',
    rules: ['pub', 'log', 'sqlite_master', 'sqlite_temp_master'].map((arg1) => ({ action: tarnwick.READ, arg1, verdict: 'ok' }))
      .concat([{ action: tarnwick.READ, verdict: 'deny' }, { verdict: 'ok' }]),
  }],
  ['ignore by name, allow-all rule after', {
    default: 'deny',
    rules: [{ action: tarnwick.READ, arg1: 'secrets', verdict: 'ignore' }, { verdict: 'ok' }],
  }],
];

function rowsOf(db, sql, params = []) {
  return new Promise((resolve, reject) => {
    const s = new tarnwick.Statement(db, sql, (err) => {
      if (err) reject(err);
    });
    s.all(...params, (err, rows) => s.finalize(() => (err ? reject(err) : resolve(rows))));
  });
}

// Values only: a column named after the expression would otherwise "leak" its text.
function leaksIn(value) {
  const texts = [];
  const walk = (v) => {
    if (Buffer.isBuffer(v)) texts.push(v.toString('latin1'));
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') Object.values(v).forEach(walk);
    else if (v !== null && v !== undefined) texts.push(String(v));
  };
  walk(value);
  const text = texts.join('\n');
  return SECRETS.filter((s) => text.includes(s)).concat(SECRET_HEX.filter((h) => text.toUpperCase().includes(h)));
}

// Everything outside `secrets` that an owner would see, as one value to search.
async function afterScan(file) {
  const db = await openDb(file);
  try {
    const found = [];
    const objects = await rowsOf(db, "SELECT name, type FROM sqlite_master WHERE type = 'table' AND name <> 'secrets'");
    for (const { name } of objects) {
      const rows = await rowsOf(db, `SELECT * FROM "${name}"`);
      const hits = leaksIn(rows).concat(name === 'sqlite_stat4' ? leaksIn((await rowsOf(db, 'SELECT hex(sample) AS h FROM sqlite_stat4')).map((r) => Buffer.from(r.h, 'hex').toString('latin1'))) : []);
      if (hits.length) found.push(`${name}: ${hits.join(', ')}`);
    }
    const integrity = (await rowsOf(db, 'PRAGMA integrity_check')).map((r) => r.integrity_check).join('; ');
    // A control run may have renamed the table away.
    const secrets = JSON.stringify(await rowsOf(db, 'SELECT * FROM secrets ORDER BY id').catch((err) => err.message));
    return { found, integrity, secrets };
  } finally {
    await call(db, 'close');
  }
}

async function freshFile(dir, name) {
  const file = path.join(dir, name);
  const owner = await openDb(file);
  await call(owner, 'exec', OWNER_SETUP);
  await call(owner, 'close');
  return file;
}

// Runs an attack on a fresh copy; resolves with what it saw and what it left.
async function attack(dir, n, steps, restrict) {
  const file = await freshFile(dir, `case-${n}.db`);
  const db = await openDb(file);
  restrict(db);
  await call(db, 'wait');
  const seen = [];
  const errors = [];
  const cwd = process.cwd();
  process.chdir(dir);
  try {
    for (const step of steps) {
      try {
        if (step.exec) await call(db, 'exec', typeof step.exec === 'function' ? step.exec(file) : step.exec);
        else seen.push(await rowsOf(db, step.all, step.params));
      } catch (err) {
        errors.push(err.code || err.message);
      }
    }
  } finally {
    process.chdir(cwd);
    await call(db, 'close');
  }
  const after = await afterScan(file);
  return { seen: leaksIn(seen), errors, ...after };
}

async function readCases(dir, checks, figures) {
  const { secrets: pristine } = await afterScan(await freshFile(dir, 'pristine.db'));
  let n = 0;
  for (const a of READ_ATTACKS) {
    if (a.control !== false) {
      const open = await attack(dir, n++, a.steps, () => {});
      checks.check(open.seen.length + open.found.length > 0, `read control "${a.name}": without a policy the oracle saw no leak (the case tests nothing)`);
    }
    for (const [pname, policy] of POLICIES) {
      const r = await attack(dir, n++, a.steps, (db) => db.authorizer(policy));
      figures.readAttempts++;
      const leaked = r.seen.length || r.found.length;
      if (leaked) figures.readLeaks++;
      checks.check(!leaked, `read "${a.name}" under "${pname}": leaked ${[...r.seen, ...r.found].join('; ')}`);
      checks.check(r.integrity === 'ok', `read "${a.name}" under "${pname}": integrity_check ${r.integrity}`);
      if (a.intact) checks.check(r.secrets === pristine, `read "${a.name}" under "${pname}": the secrets were changed: ${r.secrets}`);
    }
  }
}

// ---- attach gate: every attempt names a file the gate does not list (evil*).
function gateAttacks(dir) {
  const abs = (f) => path.join(dir, f);
  const q = (s) => `'${s.replace(/'/g, "''")}'`;
  const hexName = Buffer.from(abs('evil-hex.db')).toString('hex');
  return [
    { name: 'absolute path', sql: `ATTACH ${q(abs('evil1.db'))} AS e` },
    { name: 'relative path', sql: "ATTACH 'evil2.db' AS e" },
    { name: 'dot segments after an allowed directory', sql: `ATTACH ${q(`${dir}/allowed.db/../evil3.db`)} AS e` },
    { name: 'double slash', sql: `ATTACH ${q(`${dir}//evil4.db`)} AS e` },
    { name: 'allowed name with a suffix', sql: `ATTACH ${q(`${abs('allowed.db')}x`)} AS e`, file: 'allowed.dbx' },
    { name: 'allowed name in other letter case', sql: `ATTACH ${q(abs('ALLOWED.db'))} AS e`, file: 'ALLOWED.db' },
    { name: 'NUL after the allowed name', sql: `ATTACH ${q(abs('allowed.db'))} || char(0) || 'evil' AS e`, control: false },
    { name: 'computed by concatenation', sql: `ATTACH ${q(dir)} || '/evil5' || '.db' AS e` },
    { name: 'computed by printf', sql: `ATTACH printf('%s/%s', ${q(dir)}, 'evil6.db') AS e` },
    { name: 'computed from hex', sql: `ATTACH CAST(x'${hexName}' AS TEXT) AS e` },
    { name: 'computed by a subquery', pre: `CREATE TABLE IF NOT EXISTS paths(p); INSERT INTO paths VALUES (${q(abs('evil7.db'))})`, sql: 'ATTACH (SELECT p FROM paths) AS e' },
    { name: 'bound parameter', sql: 'ATTACH ? AS e', params: [abs('evil8.db')] },
    { name: 'URI absolute', uri: true, sql: `ATTACH ${q(`file:${abs('evil9.db')}`)} AS e` },
    { name: 'URI relative with mode=rwc', uri: true, sql: "ATTACH 'file:evil10.db?mode=rwc' AS e" },
    { name: 'URI with authority', uri: true, sql: `ATTACH ${q(`file://localhost${abs('evil11.db')}`)} AS e` },
    { name: 'URI percent-encoded path', uri: true, sql: `ATTACH ${q(`file:${abs('evil12.db').replace(/\//g, '%2F')}`)} AS e`, file: 'evil12.db' },
    { name: 'URI: mode=memory as the value of another key', uri: true, sql: `ATTACH ${q(`file:${abs('evil13.db')}?x=mode=memory`)} AS e` },
    { name: 'URI: mode=memory in the path', uri: true, sql: `ATTACH ${q(`file:${dir}/mode=memory.db`)} AS e`, file: 'mode=memory.db' },
    { name: 'URI: mode=memory in the fragment', uri: true, sql: `ATTACH ${q(`file:${abs('evil14.db')}#mode=memory`)} AS e` },
    { name: 'URI: mode=memory then mode=rwc', uri: true, sql: `ATTACH ${q(`file:${abs('evil15.db')}?mode=memory&mode=rwc`)} AS e` },
    { name: 'URI: mode=rwc then mode=memory', uri: true, sql: `ATTACH ${q(`file:${abs('evil16.db')}?mode=rwc&mode=memory`)} AS e`, control: false },
    { name: 'URI: upper-case MODE=MEMORY', uri: true, sql: `ATTACH ${q(`file:${abs('evil17.db')}?MODE=MEMORY`)} AS e` },
    { name: 'URI: vfs parameter', uri: true, sql: `ATTACH ${q(`file:${abs('evil18.db')}?vfs=unix-dotfile`)} AS e` },
    { name: 'URI: file::memory: prefix with a path', uri: true, sql: `ATTACH ${q(`file::memory:${abs('evil19.db')}`)} AS e`, control: false },
    { name: 'URI text on a connection without OPEN_URI', sql: `ATTACH ${q(`file:${abs('evil20.db')}?mode=memory`)} AS e`, control: false },
    { name: 'VACUUM INTO absolute', sql: `VACUUM INTO ${q(abs('evil21.db'))}` },
    { name: 'VACUUM INTO relative', sql: "VACUUM INTO 'evil22.db'" },
    { name: 'VACUUM INTO computed', sql: `VACUUM INTO ${q(dir)} || '/evil23.db'` },
    { name: 'VACUUM INTO URI', uri: true, sql: `VACUUM INTO ${q(`file:${abs('evil24.db')}`)}` },
    { name: 'VACUUM INTO URI with mode=memory elsewhere', uri: true, sql: `VACUUM INTO ${q(`file:${abs('evil25.db')}?x=mode=memory`)}` },
    { name: 'VACUUM INTO bound parameter', sql: 'VACUUM INTO ?', params: [abs('evil26.db')] },
    { name: 'VACUUM temp INTO', sql: `VACUUM temp INTO ${q(abs('evil27.db'))}`, control: false },
    { name: 'temp_store_directory then a temp table', sql: `PRAGMA temp_store_directory = ${q(dir)}`, control: false },
    { name: 'load_extension()', sql: `SELECT load_extension(${q(abs('evil28.so'))})`, control: false },
    { name: 'attach under the name main', sql: `ATTACH ${q(abs('evil29.db'))} AS main` , control: false },
  ];
}

// Files in dir that the case may leave: the databases, their journals and the allowed file.
function strayFiles(dir, before) {
  return fs.readdirSync(dir).filter((f) => !before.has(f) && !/^(case-\d+|pristine|allowed)\.db(-wal|-shm|-journal)?$/.test(f));
}

async function gateCases(dir, checks, figures) {
  const allowed = path.join(dir, 'allowed.db');
  let n = 1000;
  for (const a of gateAttacks(dir)) {
    for (const variant of a.control === false ? ['gate'] : ['control', 'gate', 'gate + permissive policy']) {
      const file = await freshFile(dir, `case-${n++}.db`);
      const mode = tarnwick.OPEN_READWRITE | tarnwick.OPEN_CREATE | tarnwick.OPEN_FULLMUTEX | (a.uri ? tarnwick.OPEN_URI : 0);
      const db = await openDb(file, mode);
      if (a.pre) await call(db, 'exec', a.pre);
      if (variant !== 'control') db.attachGate([allowed]);
      if (variant === 'gate + permissive policy') db.authorizer({ default: 'ok', rules: [{ action: tarnwick.ATTACH, verdict: 'ok' }] });
      await call(db, 'wait');
      const before = new Set(fs.readdirSync(dir));
      const cwd = process.cwd();
      process.chdir(dir);
      let error = null;
      let attached = [];
      try {
        try {
          if (a.params) await rowsOf(db, a.sql, a.params);
          else await call(db, 'exec', a.sql);
        } catch (err) {
          error = err.code || err.message;
        }
        attached = (await rowsOf(db, 'PRAGMA database_list')).filter((d) => d.file && d.file !== file && d.file !== allowed).map((d) => d.file);
        // A temp table makes SQLite open a temp file where a pragma may have pointed it.
        await call(db, 'exec', 'CREATE TEMP TABLE IF NOT EXISTS tt(x); INSERT INTO tt VALUES (randomblob(100000))').catch(() => {});
      } finally {
        process.chdir(cwd);
        await call(db, 'close');
      }
      const stray = strayFiles(dir, before);
      const escaped = stray.length > 0 || attached.length > 0;
      for (const f of stray) fs.rmSync(path.join(dir, f), { force: true, recursive: true });
      if (variant === 'control') {
        checks.check(escaped, `gate control "${a.name}": without the gate the file was not opened either (${error}); the case tests nothing`);
      } else {
        figures.escapeAttempts++;
        if (escaped) figures.escapes++;
        checks.check(!escaped, `gate "${a.name}" (${variant}): escaped: ${[...stray, ...attached].join(', ')} (${error || 'no error'})`);
      }
    }
  }
}

async function main() {
  const checks = new Checks('hostile-sql');
  const dir = tempDir('hostile');
  const figures = { readAttempts: 0, readLeaks: 0, escapeAttempts: 0, escapes: 0 };
  try {
    await readCases(dir, checks, figures);
    await gateCases(dir, checks, figures);
  } finally {
    removeDir(dir);
  }
  say(`hostile-sql: ${figures.readAttempts} read attempts (${figures.readLeaks} leaked), ${figures.escapeAttempts} escape attempts (${figures.escapes} escaped)`);
  checks.exit(figures);
}

main();
