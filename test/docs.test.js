'use strict';
// Every JavaScript example of the documentation runs as printed: each ```js,
// ```javascript or ```mjs block of README.md and the other Markdown files is written
// to a file of its own and run by this Node.js in a child process, where
// require('tarnwick') and import 'tarnwick' resolve to this checkout. A block must
// exit with status 0 within the timeout; when the block right after it is a
// ```text output block, what it prints must be exactly that text.
//
// A block that is deliberately not runnable (a type signature, a fragment) says so
// in its info string: ```js no-run. A block that needs a newer Node.js than the
// oldest supported one says which (```js node>=24) and runs on those. A block that
// imports a package besides tarnwick names it (```mjs with=kysely): the checkout's
// devDependency is linked for it, and where the package cannot be found (an
// installed tarball's consumer) the block is skipped.
//
// TARNWICK_DOCS_RUNTIME=bun|deno (with TARNWICK_DOCS_RUNTIME_BIN, the binary) runs
// the examples under that runtime instead (scripts/test-runtimes.js does, see
// `npm run test:runtimes`). Its console then prints through node:util's format, as
// Node's does, so the same expected output holds; a block that needs Node.js itself
// says so (```js node-only).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const { TIMEOUT_MS, RUNTIME, markdownFiles, examples, sandbox, runFile, run } = require('./docs-examples.js');

const files = markdownFiles(ROOT).filter((file) => examples(file).length > 0);

test('the README and docs/api.md have examples that run', () => {
  const names = files.map((file) => path.relative(ROOT, file));
  assert.ok(names.includes('README.md'), names.join(', '));
  assert.ok(names.includes(path.join('docs', 'api.md')), names.join(', '));
});

for (const file of files) {
  const relative = path.relative(ROOT, file);
  test(`the examples of ${relative} run as printed`, { concurrency: 4 }, (t) => {
    const dir = sandbox(ROOT);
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
  const { error, stdout, stderr } = await runFile(path.join(ROOT, 'examples', 'demo.js'), ROOT, undefined, RUNTIME);
  assert.equal(error, null, `${stdout}\n${stderr}`);
  assert.match(stdout, /change event: insert lakes row 4\n/);
  assert.match(stdout, /to a second database: 4 lakes there\n/);
  assert.match(stdout, /the deepest lake is Red Tarn\nclosed\n$/);
});
