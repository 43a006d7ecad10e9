// The drizzle adapter's types; checked with tsc --noEmit --strict (see
// tsconfig.drizzle.json).
import { sqliteTable, integer, text } from 'drizzle-orm/sqlite-core';
import { eq } from 'drizzle-orm';
import { open } from 'tarnwick/promises';
import { drizzle } from 'tarnwick/drizzle';

const lakes = sqliteTable('lakes', { id: integer('id').primaryKey(), name: text('name').notNull() });

export async function withDrizzle(): Promise<string | undefined> {
  const db = await open(':memory:');
  const orm = drizzle(db);
  const id: number = await orm.transaction(async (tx) => {
    const [row] = await tx.insert(lakes).values({ name: 'Blea Tarn' }).returning();
    return row!.id;
  }, { behavior: 'immediate' });
  const found = await orm.select().from(lakes).where(eq(lakes.id, id)).get();
  await db.transaction(async (tx) => drizzle(tx).insert(lakes).values({ name: 'Small Water' }));
  // @ts-expect-error: a file name is no database
  drizzle('lakes.db');
  await db.close();
  return found?.name.toUpperCase();
}
