'use strict';
// The W7 service workload, one driver for every contender: `w7Requests` requests,
// `w7Concurrency` of them in flight at once, each an async handler that looks a row
// up by its id and, for every tenth request, also inserts a row. The handlers are
// the contender's own calls (a synchronous peer's return values are awaited just
// the same), so every contender pays the same JavaScript around them.

const { lookupIds, READ_ROWS } = require('../lib/workloads.js');
const m = require('../lib/measure.js');

const W7_SEED = 4242;

async function serviceRequests(handlers, sizes) {
  const count = sizes.w7Requests;
  const ids = lookupIds(count + 2000, READ_ROWS, W7_SEED);
  let inserted = 0;
  const request = async (i) => {
    const row = await handlers.lookup(ids[i]);
    if (row === undefined) throw new Error(`no row ${ids[i]}`);
    if (i % 10 === 0) {
      await handlers.insert(ids[i], i);
      inserted++;
    }
  };
  const serve = async (first, total) => {
    let next = first;
    const client = async () => {
      while (next < first + total) await request(next++);
    };
    await Promise.all(Array.from({ length: Math.min(sizes.w7Concurrency, total) }, client));
  };
  await serve(count, 2000);
  const t0 = m.start();
  await serve(0, count);
  const ms = m.since(t0);
  if (inserted !== 200 + Math.ceil(count / 10)) throw new Error(`inserted ${inserted} rows`);
  return { samples: [ms], ops: count };
}

module.exports = { serviceRequests };
