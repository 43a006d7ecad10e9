'use strict';
// The bundled declarations of every entry type-check typed examples under
// --strict, including the results that follow `integers` and `rowMode`, named
// parameters typed by interfaces, and the ORM adapters.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

for (const [config, what] of [
  ['tsconfig.json', 'the typed examples of tarnwick, tarnwick/promises and tarnwick/kysely'],
  ['tsconfig.drizzle.json', 'the typed example of tarnwick/drizzle'],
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
