'use strict';
// One repetition of one contender in a fresh process, so that its peak RSS and
// its heap are its own:
//   node --expose-gc bench/lib/child.js '<json: {module, task, ...spec}>'
// Prints one JSON line: {"ok":true,"result":{...}} or {"ok":false,"error":"..."}.

const path = require('node:path');
const { cpuSections } = require('./measure.js');

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const { tasks } = require(path.join(__dirname, '..', 'contenders', `${spec.module}.js`));
  const task = tasks[spec.task];
  if (typeof task !== 'function') throw new Error(`${spec.module} has no task ${spec.task}`);
  const result = await task(spec);
  if (result && cpuSections.length) result.cpuMs = cpuSections;
  process.stdout.write(`${JSON.stringify({ ok: true, result })}\n`);
}

main().catch((err) => {
  process.stdout.write(`${JSON.stringify({ ok: false, error: String((err && err.message) || err) })}\n`);
  process.exitCode = 1;
});
