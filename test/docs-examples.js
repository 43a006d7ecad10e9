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

// The runnable examples of one file, each with the output it must print (or null).
function examples(file) {
  const blocks = fencedBlocks(fs.readFileSync(file, 'utf8'));
  const out = [];
  blocks.forEach((block, index) => {
    if (!JS.has(block.lang) || block.words.includes('no-run')) return;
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

// A directory whose node_modules/tarnwick is `root`.
function sandbox(root) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-docs-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tarnwick'), 'dir');
  return dir;
}

function runFile(file, cwd, timeout = TIMEOUT_MS) {
  return new Promise((resolve) => {
    execFile(process.execPath, [file], { cwd, timeout, killSignal: 'SIGKILL', encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

function run(dir, name, example, timeout) {
  const file = path.join(dir, `${name}${isModule(example) ? '.mjs' : '.cjs'}`);
  fs.writeFileSync(file, example.code);
  return runFile(file, dir, timeout);
}

module.exports = { SKIP_DIRS, TIMEOUT_MS, markdownFiles, fencedBlocks, examples, isModule, sandbox, runFile, run };

