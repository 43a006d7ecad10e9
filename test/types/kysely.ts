// The Kysely dialect's types; checked with tsc --noEmit --strict.
import { Kysely, type Generated } from 'kysely';
import { open } from 'tarnwick/promises';
import { TarnwickDialect } from 'tarnwick/kysely';

interface Tables {
  lakes: { id: Generated<number>; name: string };
}

export async function withKysely(): Promise<string[]> {
  const kysely = new Kysely<Tables>({ dialect: new TarnwickDialect({ database: open(':memory:'), transactionMode: 'immediate' }) });
  const names: string[] = await kysely.transaction().execute(async (trx) => {
    await trx.insertInto('lakes').values({ name: 'Red Tarn' }).execute();
    return (await trx.selectFrom('lakes').select('name').execute()).map((row) => row.name);
  });
  const db = await open(':memory:');
  new TarnwickDialect({ database: db });
  new TarnwickDialect({ database: () => open(':memory:', { integers: 'bigint' }) });
  // @ts-expect-error: transactionMode is a BEGIN mode
  new TarnwickDialect({ database: db, transactionMode: 'serializable' });
  await kysely.destroy();
  return names;
}
