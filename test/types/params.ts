// Parameters and row types a user writes naturally; checked with tsc --noEmit --strict.
import { open } from 'tarnwick/promises';

interface UserKey {
  id: number;
}
interface User {
  id: number;
  name: string;
}

export async function parameters(): Promise<void> {
  const db = await open(':memory:');
  const key: UserKey = { id: 1 };
  // An interface-typed object as named parameters.
  const user = await db.get<User>('SELECT * FROM users WHERE id = $id', key);
  console.log(user?.name);
  await db.run('UPDATE users SET name = $name WHERE id = $id', { id: 1, name: 'ann' } satisfies User);
  // A readonly tuple as positional parameters.
  const pair = [1, 'ann'] as const;
  await db.run('INSERT INTO users VALUES (?, ?)', pair);
  const frozen: readonly [number, string] = [2, 'bob'];
  await db.all('SELECT * FROM users WHERE id = ? OR name = ?', frozen);
  // An explicit row type with rowMode 'array'.
  const rows = await db.all<[number, string], 'array'>('SELECT id, name FROM users', [], { rowMode: 'array' });
  const first: [number, string] | undefined = rows[0];
  const row = await db.get<[number, string], 'array'>('SELECT id, name FROM users', [], { rowMode: 'array' });
  console.log(first?.[1].toUpperCase(), row?.[0].toFixed());
  for await (const [id, name] of db.iterate<[number, string], 'array'>('SELECT id, name FROM users', [], { rowMode: 'array' })) {
    console.log(id.toFixed(), name.toUpperCase());
  }
  const stmt = await db.prepare<User, UserKey>('SELECT * FROM users WHERE id = $id');
  console.log((await stmt.get(key))?.name, (await stmt.get<'array'>(key, { rowMode: 'array' }))?.length);
  stmt.finalize();
  const byPosition = await db.prepare<[number, string], readonly [number]>('SELECT id, name FROM users WHERE id = ?');
  const arrays = await byPosition.all([1] as const, { rowMode: 'array' });
  console.log(arrays[0]?.[1].toUpperCase());
  byPosition.finalize();

  // @ts-expect-error: an object is no bindable value
  await db.run('INSERT INTO users VALUES ($id)', { id: { nested: 1 } });
  interface Bad {
    when: () => void;
  }
  const bad: Bad = { when: () => {} };
  // @ts-expect-error: a function is no bindable value
  await db.run('INSERT INTO users VALUES ($when)', bad);
  await db.close();
}
