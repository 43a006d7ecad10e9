// A typed user of both entries; checked with tsc --noEmit --strict.
import { open, Database, Statement, AbortError, native, type RunResult, type TagStore } from 'tarnwick/promises';
import * as callbacks from 'tarnwick';
import { constants } from 'tarnwick';

interface User {
  id: number;
  name: string;
}

async function main(): Promise<void> {
  await using db = await open(':memory:', { wal: false, foreignKeys: true });
  await db.exec('CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT)');
  const result: RunResult = await db.run('INSERT INTO users(name) VALUES (?)', ['ann']);
  const id: number = result.lastInsertRowid;
  const user = await db.get<User>('SELECT * FROM users WHERE id = $id', { id });
  if (user !== undefined) console.log(user.name.toUpperCase());
  const pairs = await db.all('SELECT id, name FROM users', null, { rowMode: 'array' });
  const first: unknown[] | undefined = pairs[0];
  void first;
  for await (const row of db.iterate<User>('SELECT * FROM users')) console.log(row.id + 1);

  const big = await open(':memory:', { integers: 'bigint' });
  const r = await big.run('SELECT 1');
  const rowid: bigint = r.lastInsertRowid;
  void rowid;
  await big.close();

  using stmt: Statement<User, { id: number }> = await db.prepare<User, { id: number }>('SELECT * FROM users WHERE id = :id');
  const again = await stmt.get({ id: 1 }, { signal: AbortSignal.timeout(1000) });
  const asArray = stmt.getSync({ id: 1 }, { rowMode: 'array' });
  console.log(again?.name, asArray?.length, stmt.columns[0]?.name, stmt.readonly);

  const total: number = await db.transaction(async (tx) => {
    await tx.run('INSERT INTO users(name) VALUES (?)', 'bob');
    const inner = await tx.transaction(async (sp) => (await sp.all('SELECT 1')).length);
    return inner + 1;
  }, { mode: 'immediate' });
  const n: number = db.transactionSync((tx) => tx.allSync('SELECT 1').length);
  console.log(total, n, db instanceof Database);

  db.function('twice', { deterministic: true }, (x: number) => x * 2);
  db.table('seq', {
    columns: ['value', { name: 'label', type: 'TEXT' }],
    parameters: ['n'],
    rows: function* (n: number) {
      for (let i = 0; i < n; i++) yield [i, `#${i}`];
    },
  });
  db.on('change', (kind, database, table, changed) => console.log(kind, database, table, changed));
  const session = await db.createSession({ table: 'users' });
  const bytes: Uint8Array = await session.changeset();
  await session.close();
  await using blob = await db.openBlob({ table: 'users', column: 'name', rowid: 1 });
  blob.createReadStream().pipe(process.stdout);
  console.log(bytes.length, constants.OPEN_READONLY);
  // The constants are numbers (VERSION and SOURCE_ID strings), as the methods that take them expect.
  db.authorizer({ default: 'ok', rules: [{ action: constants.DELETE, verdict: 'deny' }] });
  const fkeys: boolean = await db.dbConfig(constants.DBCONFIG_ENABLE_FKEY, true);
  const version: string = constants.VERSION;
  // `native` of tarnwick/promises is the callback module, a value.
  for (const change of native.iterateChangeset(bytes)) console.log(change.op, fkeys, version, native.BUSY + 0);

  try {
    await db.get('SELECT 1', [], { signal: AbortSignal.abort() });
  } catch (error) {
    if (error instanceof AbortError) console.log(error.code);
  }

  // @ts-expect-error: under integers 'number' a rowid is no bigint
  const notBig: bigint = result.lastInsertRowid;
  const objectRow = await db.get('SELECT 1');
  // @ts-expect-error: object rows are no arrays
  const notArray: unknown[] | undefined = objectRow;
  void notBig, notArray;
  // @ts-expect-error: rowMode takes 'object' or 'array'
  await db.all('SELECT 1', [], { rowMode: 'arrays' });

  const sql = db.createTagStore(100);
  const tagged = await sql.get<User>`SELECT * FROM users WHERE id = ${id}`;
  if (tagged !== undefined) console.log(tagged.name.toUpperCase());
  const tagRun: RunResult = await sql.run`INSERT INTO users(name) VALUES (${'cy'})`;
  for await (const row of sql.iterate<User>`SELECT * FROM users WHERE id > ${0n}`) console.log(row.id + 1);
  const users: TagStore<User> = db.createTagStore<User>();
  const everyone: User[] = await users.all`SELECT * FROM users WHERE name <> ${Buffer.from('x')}`;
  const bigStore = (await open(':memory:', { integers: 'bigint' })).createTagStore();
  const bigRowid: bigint = (await bigStore.run`SELECT ${null}`).lastInsertRowid;
  console.log(tagRun.changes, everyone.length, users.size, users.capacity, bigRowid, users.db === db);
  users.clear();
  // @ts-expect-error: a tag takes a template, not a string
  await sql.get('SELECT 1');
  // @ts-expect-error: an object is no value
  await sql.get`SELECT ${{ id: 1 }}`;

  const wal: callbacks.WalInfo = await db.warnLongReads(30000).walInfo();
  const frames: number | null = wal.frames;
  void frames;
  db.on('longread', (message: callbacks.LongRead) => console.log(message.sql, message.heldMs));

  const legacy = new callbacks.Database(':memory:', (err) => {
    // A callback's error carries SQLite's codes.
    const code: string | undefined = err?.code;
    const errno: number | undefined = err?.errno;
    void code, errno;
    if (err) throw err;
    const stmt2 = new callbacks.Statement(legacy, 'SELECT 1');
    stmt2.all((e: Error | null, rows: unknown[]) => console.log(e, rows));
  });
}

void main;
