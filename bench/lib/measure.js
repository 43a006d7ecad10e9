'use strict';
// Measurement helpers shared by the contender modules (they run inside the
// child processes of bench/lib/child.js).

const { monitorEventLoopDelay } = require('node:perf_hooks');

const now = () => Number(process.hrtime.bigint()) / 1e6;

// CPU time of the whole process (every thread: the JavaScript thread, the pool,
// SQLite) spent in each timed section, in ms, in the order the sections ran;
// bench/lib/child.js reports it beside the times, so every rate has its CPU cost.
const cpuSections = [];
const cpuMs = (usage) => (usage.user + usage.system) / 1000;

// A timed section: start() marks its beginning, since(mark) its end, answering the
// wall time in ms and recording the CPU time the process spent meanwhile.
function start() {
  return { t: now(), cpu: process.cpuUsage() };
}
function since(mark) {
  const ms = now() - mark.t;
  cpuSections.push(cpuMs(process.cpuUsage(mark.cpu)));
  return ms;
}

function gc() {
  if (typeof global.gc === 'function') global.gc();
}

// Runs fn (sync or async) `warmup` times untimed and `iterations` times timed,
// collecting garbage between runs outside the clock. Returns the times in ms.
async function timeIterations(fn, warmup, iterations) {
  for (let i = 0; i < warmup; i++) {
    await fn();
    gc();
  }
  const ms = [];
  for (let i = 0; i < iterations; i++) {
    const t0 = start();
    await fn();
    ms.push(since(t0));
    gc();
  }
  return ms;
}

// Peak resident set size of this process so far, in MB.
const peakRssMb = () => process.resourceUsage().maxRSS / 1024;
const rssMb = () => process.memoryUsage.rss() / 1024 / 1024;

// Event-loop delay while `fn` runs: the histogram of a 1 ms timer's lateness.
async function loopDelay(fn) {
  const h = monitorEventLoopDelay({ resolution: 1 });
  // One turn first so the monitor's timer is armed before the work starts.
  await new Promise((resolve) => setImmediate(resolve));
  h.enable();
  const t0 = start();
  await fn();
  const ms = since(t0);
  // Let the last block be sampled.
  await new Promise((resolve) => setTimeout(resolve, 5));
  h.disable();
  const toMs = (ns) => ns / 1e6;
  return { ms, p50: toMs(h.percentile(50)), p99: toMs(h.percentile(99)), max: toMs(h.max), timerSamples: h.count };
}

// Calls start(i, done) for i = 0 .. total-1 keeping `inFlight` calls
// outstanding; resolves when every call reported done(err).
function pipeline(total, inFlight, start) {
  return new Promise((resolve, reject) => {
    let issued = 0;
    let finished = 0;
    let failed = false;
    const done = (err) => {
      if (failed) return;
      if (err) {
        failed = true;
        reject(err);
        return;
      }
      finished++;
      if (finished === total) resolve();
      else if (issued < total) start(issued++, done);
    };
    if (total === 0) resolve();
    while (issued < Math.min(inFlight, total)) start(issued++, done);
  });
}

// The low-rate shape of a nearly idle service: `lookup(id)` awaited once per timer
// tick (setTimeout 1 ms, about 1,000 a second), the first 200 untimed. The CPU per
// lookup is what counts; the rate is set by the timer.
async function lowRate(lookup, ids) {
  const tick = () => new Promise((resolve) => setTimeout(resolve, 1));
  const one = async (i) => {
    if ((await lookup(ids[i])) === undefined) throw new Error(`no row ${ids[i]}`);
    await tick();
  };
  for (let i = 0; i < 200; i++) await one(i);
  const t0 = start();
  for (let i = 200; i < ids.length; i++) await one(i);
  return { samples: [since(t0)], ops: ids.length - 200 };
}

// Yields to the event loop (timers included) between synchronous passes.
const turn = () => new Promise((resolve) => setImmediate(resolve));

module.exports = { now, start, since, cpuSections, gc, timeIterations, peakRssMb, rssMb, loopDelay, pipeline, turn, lowRate };
