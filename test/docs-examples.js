'use strict';
// The runnable JavaScript examples of Markdown files, and how to run one: shared by
// test/docs.test.js (the checkout's documentation) and .ci/run (the documentation of
// an installed package, under another Node.js or architecture). The rules are those
// that test/docs.test.js states.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const SKIP_DIRS = new Set(['.git', 'node_modules', 'build', 'deps', 'prebuilds']);
const JS = new Set(['js', 'javascript', 'mjs']);
const TIMEOUT_MS = 30000;
const NODE_MAJOR = Number(process.versions.node.split('.')[0]);
// The runtime the examples run under (see test/docs.test.js).
const RUNTIME = process.env.TARNWICK_DOCS_RUNTIME || 'node';
const RUNTIMES = {
  node: { bin: process.execPath, args: [] },
  bun: { bin: process.env.TARNWICK_DOCS_RUNTIME_BIN, args: [] },
  deno: { bin: process.env.TARNWICK_DOCS_RUNTIME_BIN, args: ['run', '--allow-all', '--quiet'] },
};
if (!Object.hasOwn(RUNTIMES, RUNTIME) || !RUNTIMES[RUNTIME].bin) {
  throw new Error(`TARNWICK_DOCS_RUNTIME must be node, bun or deno (with TARNWICK_DOCS_RUNTIME_BIN); got ${RUNTIME}`);
}
// Run first in every example under another runtime: console.log and friends
// format as Node's console does.
const CONSOLE_SHIM = "const __fmt = require('node:util').format;\n" +
  "for (const [n, s] of [['log', 'stdout'], ['info', 'stdout'], ['error', 'stderr'], ['warn', 'stderr']]) " +
  "console[n] = (...a) => process[s].write(__fmt(...a) + '\\n');\n";

// The package directory of `name` as seen from `root` (tarnwick's own
// node_modules, or those above it), or null.
function packageDir(root, name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

// The packages besides tarnwick that a block imports: ```mjs with=kysely,drizzle-orm
function withPackages(block) {
  return block.words.filter((word) => word.startsWith('with=')).flatMap((word) => word.slice(5).split(',')).filter(Boolean);
}

function markdownFiles(dir) {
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

// The package a Markdown file belongs to: the nearest directory above it with a
// package.json.
function packageRoot(file) {
  let dir = path.dirname(path.resolve(file));
  while (!fs.existsSync(path.join(dir, 'package.json')) && path.dirname(dir) !== dir) dir = path.dirname(dir);
  return dir;
}

// The runnable examples of one file, each with the output it must print (or null).
// A `with=` block needs its packages where the file's package can find them.
function examples(file) {
  const root = packageRoot(file);
  const blocks = fencedBlocks(fs.readFileSync(file, 'utf8'));
  const out = [];
  blocks.forEach((block, index) => {
    if (!JS.has(block.lang) || block.words.includes('no-run')) return;
    if (RUNTIME !== 'node' && block.words.includes('node-only')) return;
    if (withPackages(block).some((name) => packageDir(root, name) === null)) return;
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

// A directory whose node_modules/tarnwick is `root`, with the packages that
// `with=` blocks import where they can be found.
function sandbox(root) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-docs-'));
  // Deno resolves packages from node_modules beside a package.json.
  fs.writeFileSync(path.join(dir, 'package.json'), '{"private":true}\n');
  fs.writeFileSync(path.join(dir, 'console-shim.cjs'), CONSOLE_SHIM);
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tarnwick'), 'dir');
  for (const name of ['kysely', 'drizzle-orm']) {
    const found = packageDir(root, name);
    if (found !== null) fs.symlinkSync(found, path.join(dir, 'node_modules', name), 'dir');
  }
  return dir;
}

function runFile(file, cwd, timeout = TIMEOUT_MS, runtime = 'node') {
  const { bin, args } = RUNTIMES[runtime];
  return new Promise((resolve) => {
    execFile(bin, [...args, file], { cwd, timeout, killSignal: 'SIGKILL', encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

function run(dir, name, example, timeout) {
  const module = isModule(example);
  const file = path.join(dir, `${name}${module ? '.mjs' : '.cjs'}`);
  // Imports run in order, before the example's own code.
  const shim = RUNTIME === 'node' ? '' : `${module ? "import './console-shim.cjs';" : "require('./console-shim.cjs');"}\n`;
  fs.writeFileSync(file, shim + example.code);
  return runFile(file, dir, timeout, RUNTIME);
}

module.exports = { SKIP_DIRS, TIMEOUT_MS, RUNTIME, markdownFiles, fencedBlocks, examples, isModule, sandbox, runFile, run };

