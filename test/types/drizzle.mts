// The drizzle adapter's types seen from an ES module, whose imports of drizzle-orm
// take its ESM declarations: the adapter's must name the same ones (see
// tsconfig.drizzle.json).
import { sqliteTable, integer, text } from 'drizzle-orm/sqlite-core';
import { eq } from 'drizzle-orm';
import { open } from 'tarnwick/promises';
import { drizzle } from 'tarnwick/drizzle';

const lakes = sqliteTable('lakes', { id: integer('id').primaryKey(), name: text('name').notNull() });

const db = await open(':memory:');
const orm = drizzle(db);
const rows: { id: number; name: string }[] = await orm.select().from(lakes).where(eq(lakes.id, 1));
const found = await orm.select({ name: lakes.name }).from(lakes).get();
const name: string | undefined = found?.name;
void [rows, name];
await db.close();
