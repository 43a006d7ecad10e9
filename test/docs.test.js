'use strict';
// Every JavaScript example of the documentation runs as printed: each ```js,
// ```javascript or ```mjs block of README.md and the other Markdown files is written
// to a file of its own and run by this Node.js in a child process, where
// require('tarnwick') and import 'tarnwick' resolve to this checkout ('kysely' and
// 'drizzle-orm' to its devDependencies). A block must
// exit with status 0 within the timeout; when the block right after it is a
// ```text output block, what it prints must be exactly that text.
//
// A block that is deliberately not runnable (a type signature, a fragment) says so
// in its info string: ```js no-run. A block that needs a newer Node.js than the
// oldest supported one says which (```js node>=24) and runs on those.
//
// TARNWICK_DOCS_RUNTIME=bun|deno (with TARNWICK_DOCS_RUNTIME_BIN, the binary) runs
// the examples under that runtime instead (scripts/test-runtimes.js does, see
// `npm run test:runtimes`). Its console then prints through node:util's format, as
// Node's does, so the same expected output holds; a block that needs Node.js itself
// says so (```js node-only).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const SKIP_DIRS = new Set(['.git', 'node_modules', 'build', 'deps', 'prebuilds']);
const JS = new Set(['js', 'javascript', 'mjs']);
const TIMEOUT_MS = 30000;
const NODE_MAJOR = Number(process.versions.node.split('.')[0]);
const RUNTIME = process.env.TARNWICK_DOCS_RUNTIME || 'node';
const RUNTIMES = {
  node: { bin: process.execPath, args: [] },
  bun: { bin: process.env.TARNWICK_DOCS_RUNTIME_BIN, args: [] },
  deno: { bin: process.env.TARNWICK_DOCS_RUNTIME_BIN, args: ['run', '--allow-all', '--quiet'] },
};
if (!Object.hasOwn(RUNTIMES, RUNTIME) || !RUNTIMES[RUNTIME].bin) {
  throw new Error(`TARNWICK_DOCS_RUNTIME must be node, bun or deno (with TARNWICK_DOCS_RUNTIME_BIN); got ${RUNTIME}`);
}
// Prepended to every example under another runtime: console.log and friends
// format as Node's console does.
const CONSOLE_SHIM = "const __fmt = require('node:util').format; " +
  "for (const [n, s] of [['log', 'stdout'], ['info', 'stdout'], ['error', 'stderr'], ['warn', 'stderr']]) " +
  "console[n] = (...a) => process[s].write(__fmt(...a) + '\\n');";

function markdownFiles(dir = ROOT) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) {
      if (!SKIP_DIRS.has(entry.name)) found.push(...markdownFiles(path.join(dir, entry.name)));
    } else if (entry.name.endsWith('.md')) {
      found.push(path.join(dir, entry.name));
    }
  }
  return found.sort();
}

// The fenced blocks of a Markdown text: { info, words, code, line }. Fences may be
// indented (inside list items); the indentation is taken off the code.
function fencedBlocks(text) {
  const blocks = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^( *)(`{3,}|~{3,})\s*(.*)$/.exec(lines[i]);
    if (open === null) continue;
    const [, indent, fence, info] = open;
    const body = [];
    let j = i + 1;
    for (; j < lines.length; j++) {
      const line = lines[j];
      const close = /^ *(`{3,}|~{3,})\s*$/.exec(line);
      if (close !== null && close[1][0] === fence[0] && close[1].length >= fence.length) break;
      body.push(line.startsWith(indent) ? line.slice(indent.length) : line.trimStart());
    }
    const words = info.trim().split(/\s+/).filter(Boolean);
    blocks.push({ lang: (words[0] || '').toLowerCase(), words: words.slice(1), code: body.join('\n'), line: i + 1, end: j });
    i = j;
  }
  return blocks;
}

// The runnable examples of one file, each with the output it must print (or null).
function examples(file) {
  const blocks = fencedBlocks(fs.readFileSync(file, 'utf8'));
  const out = [];
  blocks.forEach((block, index) => {
    if (!JS.has(block.lang) || block.words.includes('no-run')) return;
    if (RUNTIME !== 'node' && block.words.includes('node-only')) return;
    const needs = block.words.map((word) => /^node>=(\d+)$/.exec(word)).find(Boolean);
    if (needs && NODE_MAJOR < Number(needs[1])) return;
    const next = blocks[index + 1];
    const output = next !== undefined && next.lang === 'text' && next.words.includes('output') ? next.code : null;
    out.push({ ...block, output });
  });
  return out;
}

// ES module syntax decides the file type: `import` / `export` at the start of a
// line, or the mjs info string. Everything else is CommonJS.
function isModule(example) {
  return example.lang === 'mjs' || /^\s*(import\s[^(]|import\s*\{|export\s)/m.test(example.code);
}

// A directory whose node_modules/tarnwick is this checkout.
function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-docs-'));
  // Deno resolves packages from node_modules beside a package.json.
  fs.writeFileSync(path.join(dir, 'package.json'), '{"private":true}\n');
  fs.writeFileSync(path.join(dir, 'console-shim.cjs'), `${CONSOLE_SHIM}\n`);
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'tarnwick'), 'dir');
  // The ORMs that the adapters' examples import (devDependencies here).
  for (const name of ['kysely', 'drizzle-orm']) {
    fs.symlinkSync(path.join(ROOT, 'node_modules', name), path.join(dir, 'node_modules', name), 'dir');
  }
  return dir;
}

function runFile(file, cwd, runtime = RUNTIMES.node) {
  return new Promise((resolve) => {
    execFile(runtime.bin, [...runtime.args, file], { cwd, timeout: TIMEOUT_MS, killSignal: 'SIGKILL', encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

function run(dir, name, example) {
  const module = isModule(example);
  const file = path.join(dir, `${name}${module ? '.mjs' : '.cjs'}`);
  let code = example.code;
  // Imports run in order, before the example's own code.
  if (RUNTIME !== 'node') code = `${module ? "import './console-shim.cjs';" : "require('./console-shim.cjs');"}\n${code}`;
  fs.writeFileSync(file, code);
  return runFile(file, dir, RUNTIMES[RUNTIME]);
}

const files = markdownFiles().filter((file) => examples(file).length > 0);

test('the README and docs/api.md have examples that run', () => {
  const names = files.map((file) => path.relative(ROOT, file));
  assert.ok(names.includes('README.md'), names.join(', '));
  assert.ok(names.includes(path.join('docs', 'api.md')), names.join(', '));
});

for (const file of files) {
  const relative = path.relative(ROOT, file);
  test(`the examples of ${relative} run as printed`, { concurrency: 4 }, (t) => {
    const dir = sandbox();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return Promise.all(examples(file).map((example) => t.test(`${relative}:${example.line}`, async () => {
      const { error, stdout, stderr } = await run(dir, `line-${example.line}`, example);
      const context = `\n--- code (${relative}:${example.line}):\n${example.code}\n--- stdout:\n${stdout}\n--- stderr:\n${stderr}`;
      if (error !== null) {
        const why = error.killed ? `did not finish within ${TIMEOUT_MS} ms` : `exited with ${error.code ?? error.signal}`;
        assert.fail(`the example ${why}${context}`);
      }
      if (example.output !== null) assert.equal(stdout.trimEnd(), example.output.trimEnd(), `the example printed other output${context}`);
    })));
  });
}

test('the demonstration of npm start runs through to the end', async () => {
  const { error, stdout, stderr } = await runFile(path.join(ROOT, 'examples', 'demo.js'), ROOT, RUNTIMES[RUNTIME]);
  assert.equal(error, null, `${stdout}\n${stderr}`);
  assert.match(stdout, /change event: insert lakes row 4\n/);
  assert.match(stdout, /to a second database: 4 lakes there\n/);
  assert.match(stdout, /the deepest lake is Red Tarn\nclosed\n$/);
});
