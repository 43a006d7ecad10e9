'use strict';
// Medians and ranges over repetitions, and the number formats of the tables.

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

const spread = (values) => ({ median: median(values), min: Math.min(...values), max: Math.max(...values) });

// One summary per contender from its repetitions. A repetition's time is the
// median of the timed iterations it ran (most run one); throughput is taken
// from the median time.
function summarize(reps) {
  if (reps.error) return { error: reps.error };
  if (!reps.length) return null;
  const per = (key) => reps.map((r) => (Array.isArray(r[key]) ? median(r[key]) : r[key]));
  const ms = spread(per(reps[0].samples ? 'samples' : 'ms'));
  const s = { ms, ops: reps[0].ops, rate: (reps[0].ops / ms.median) * 1000, reps: reps.length };
  // CPU of every thread of the process per operation (µs), and the cores that
  // kept busy on average (CPU time over wall time), each a median of the repetitions.
  if (reps.every((r) => Array.isArray(r.cpuMs) && r.cpuMs.length)) {
    const cpu = reps.map((r) => median(r.cpuMs));
    s.cpuUs = spread(cpu.map((c) => (c * 1000) / reps[0].ops));
    s.cores = median(cpu.map((c, i) => c / (Array.isArray(r2(reps[i])) ? median(r2(reps[i])) : r2(reps[i]))));
  }
  if (reps[0].rssPeakMb !== undefined) {
    s.rssPeak = spread(per('rssPeakMb'));
    s.rssDelta = spread(reps.map((r) => r.rssPeakMb - r.rssBaseMb));
  }
  for (const key of ['p50', 'p99', 'max']) if (reps[0][key] !== undefined) s[key] = spread(per(key));
  return s;
}

// The wall times of one repetition (its timed sections).
const r2 = (r) => (r.samples !== undefined ? r.samples : r.ms);

// Throughput of a relative to b (> 1: a is faster).
const ratio = (a, b) => (a && b && !a.error && !b.error ? a.rate / b.rate : NaN);

function fmtMs(ms) {
  if (!Number.isFinite(ms)) return 'n/a';
  if (ms >= 100) return ms.toFixed(0);
  if (ms >= 10) return ms.toFixed(1);
  return ms.toFixed(2);
}

function fmtRate(rate) {
  if (rate >= 1e6) return `${(rate / 1e6).toFixed(2)}M`;
  if (rate >= 1e3) return `${(rate / 1e3).toFixed(1)}k`;
  return rate.toFixed(1);
}

const fmtRatio = (r) => (Number.isFinite(r) ? `${r.toFixed(2)}x` : 'n/a');

module.exports = { median, spread, summarize, ratio, fmtMs, fmtRate, fmtRatio };
