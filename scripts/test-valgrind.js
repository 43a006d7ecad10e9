#!/usr/bin/env node
'use strict';
// Builds build/Debug/tarnwick.node (incrementally) and runs a few test files, each
// in its own node under valgrind's memcheck, with test/valgrind.supp hiding the
// known reports of V8 and Node themselves. It fails when any error or definite
// leak has a frame in tarnwick.node (the add-on, SQLite included); other reports
// are listed as a count. Child processes the tests spawn run without valgrind.
//   node scripts/test-valgrind.js [--no-build] [test files...]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
// Files that cover statements (async, sync, batches), the event channel, callbacks
// into JavaScript, teardown and blobs, at about a minute each under valgrind.
const DEFAULT_FILES = [
  'test/statement.run.test.js',
  'test/statement.batch.test.js',
  'test/statement.sync.test.js',
  'test/events.channel.test.js',
  'test/callbacks.functions.test.js',
  'test/lifecycle.test.js',
  'test/transfer.blob.test.js',
];
// Tests that measure the event loop's turns, which valgrind's slowdown changes; the
// code they run is run by the file's other tests too.
const TIMING_TESTS = {
  'test/statement.run.test.js': 'each yields to the event loop',
};
const PARALLEL = Math.max(1, Math.min(4, os.availableParallelism() - 1));

function die(msg) {
  process.stderr.write(`[test:valgrind] ERROR: ${msg}\n`);
  process.exit(1);
}

function runOne(file, xmlFile) {
  const args = [
    '--tool=memcheck', '--leak-check=full', '--show-leak-kinds=definite',
    `--suppressions=${path.join(ROOT, 'test', 'valgrind.supp')}`,
    '--xml=yes', `--xml-file=${xmlFile}`,
    process.execPath,
    ...(TIMING_TESTS[file] ? [`--test-skip-pattern=${TIMING_TESTS[file]}`] : []),
    file,
  ];
  return new Promise((resolve) => {
    const child = spawn('valgrind', args, {
      cwd: ROOT,
      env: { ...process.env, TARNWICK_BUILD: 'Debug', TARNWICK_TEST_SLOWDOWN: '20' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.on('close', (code, signal) => resolve({ code, signal, output }));
  });
}

const unescape = (text) => text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The <error> records of a memcheck XML log, with the objects of their frames.
function errorsOf(xml) {
  return [...xml.matchAll(/<error>([\s\S]*?)<\/error>/g)].map(([, body]) => ({
    kind: (/<kind>(.*?)<\/kind>/.exec(body) || [])[1],
    what: (/<text>([\s\S]*?)<\/text>/.exec(body) || /<what>([\s\S]*?)<\/what>/.exec(body) || [])[1],
    ours: /<obj>[^<]*tarnwick\.node<\/obj>/.test(body),
    frames: [...body.matchAll(/<frame>([\s\S]*?)<\/frame>/g)].map(([, f]) => {
      const fn = (/<fn>(.*?)<\/fn>/.exec(f) || [])[1] || '?';
      const file = (/<file>(.*?)<\/file>/.exec(f) || [])[1];
      const line = (/<line>(.*?)<\/line>/.exec(f) || [])[1];
      return file ? `${fn} (${file}:${line})` : fn;
    }),
  })).map((e) => ({ ...e, what: unescape(e.what || ''), frames: e.frames.map(unescape) }));
}

async function main() {
  const argv = process.argv.slice(2);
  const noBuild = argv.includes('--no-build');
  const files = argv.filter((a) => a !== '--no-build');
  if (spawnSync('valgrind', ['--version']).status !== 0) die('valgrind is not installed');
  if (!noBuild) {
    const built = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--type', 'Debug'], { stdio: 'inherit' });
    if (built.status !== 0) process.exit(built.status || 1);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-valgrind-'));
  const queue = (files.length > 0 ? files : DEFAULT_FILES).slice();
  let failed = false;
  const worker = async () => {
    while (queue.length > 0) {
      const file = queue.shift();
      const xmlFile = path.join(dir, `${path.basename(file)}.xml`);
      const started = Date.now();
      const { code, signal, output } = await runOne(file, xmlFile);
      const errors = fs.existsSync(xmlFile) ? errorsOf(fs.readFileSync(xmlFile, 'utf8')) : [];
      const ours = errors.filter((e) => e.ours);
      const seconds = ((Date.now() - started) / 1000).toFixed(0);
      process.stdout.write(`[test:valgrind] ${file}: exit ${signal || code}, ${ours.length} in tarnwick.node, ` +
        `${errors.length - ours.length} elsewhere (${seconds} s)\n`);
      if (code !== 0) {
        failed = true;
        process.stdout.write(output.split('\n').filter((l) => /^(not ok|#|\s+(error|message|at ))/.test(l)).join('\n') + '\n');
      }
      for (const error of ours) {
        failed = true;
        process.stdout.write(`  ${error.kind}: ${error.what}\n    ${error.frames.slice(0, 14).join('\n    ')}\n`);
      }
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, worker));
  process.stdout.write(`[test:valgrind] logs in ${dir}\n`);
  process.exit(failed ? 1 : 0);
}

main();
