'use strict';
// The bundled declarations of every entry type-check typed examples under
// --strict, including the results that follow `integers` and `rowMode`, named
// parameters typed by interfaces, and the ORM adapters.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

for (const [config, what] of [
  ['tsconfig.json', 'the typed examples of tarnwick, tarnwick/promises and tarnwick/kysely'],
  ['tsconfig.drizzle.json', 'the typed examples of tarnwick/drizzle, from CommonJS and from an ES module'],
]) {
  test(`tsc --noEmit --strict accepts ${what}`, () => {
    const result = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', config)], {
      cwd: root,
      encoding: 'utf8',
      timeout: 120000,
    });
    assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
  });
}

// The declarations name every constant the add-on exports, each with its type:
// a file listing them all, as module exports, as `constants` of both entries and
// through `native` of tarnwick/promises, is written from the running module.
test('tsc --noEmit --strict accepts every constant of the module, typed as its value', (t) => {
  const binding = require('tarnwick');
  const names = Object.keys(binding).filter((name) => typeof binding[name] !== 'function');
  assert.ok(names.length > 180, names.join(' '));
  const dir = fs.mkdtempSync(path.join(__dirname, 'types', 'generated-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const lines = [
    "import * as tarnwick from 'tarnwick';",
    "import { constants } from 'tarnwick';",
    "import { constants as promiseConstants, native } from 'tarnwick/promises';",
    ...names.map((name, i) => {
      const type = typeof binding[name];
      return `const c${i}: ${type}[] = [tarnwick.${name}, constants.${name}, promiseConstants.${name}, native.${name}];`;
    }),
    `void [${names.map((_, i) => `c${i}`).join(', ')}];`,
  ];
  fs.writeFileSync(path.join(dir, 'constants.ts'), `${lines.join('\n')}\n`);
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ extends: '../tsconfig.json', files: ['constants.ts'] }));
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(dir, 'tsconfig.json')], { cwd: root, encoding: 'utf8', timeout: 120000 });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
});
