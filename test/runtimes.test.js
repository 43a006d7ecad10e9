'use strict';
// Bun and Deno load Node-API add-ons but provide only part of libuv: a function
// missing from Deno ends the process with "symbol lookup error" when first called,
// one that Bun stubs panics ("unsupported uv function"). The add-on may import only
// the libuv functions that both provide (Bun >= 1.4, Deno >= 2.9; found in their
// binaries' dynamic symbols, Bun's stubs told apart by their size). The runtimes
// themselves run the documentation's examples in `npm run test:runtimes`.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
require('./helpers.js');
const binding = require('../lib/binding.js');

const BOTH_PROVIDE = new Set([
  'uv_async_init', 'uv_async_send', 'uv_check_init', 'uv_check_start', 'uv_check_stop', 'uv_close',
  'uv_default_loop', 'uv_handle_get_data', 'uv_handle_get_loop', 'uv_handle_get_type', 'uv_handle_set_data',
  'uv_handle_size', 'uv_has_ref', 'uv_hrtime', 'uv_is_active', 'uv_is_closing', 'uv_mutex_destroy',
  'uv_mutex_init', 'uv_mutex_lock', 'uv_mutex_unlock', 'uv_os_getpid', 'uv_queue_work', 'uv_ref',
  'uv_timer_again', 'uv_timer_get_repeat', 'uv_timer_init', 'uv_timer_set_repeat', 'uv_timer_start',
  'uv_timer_stop', 'uv_unref',
]);

const nm = process.platform === 'linux' ? spawnSync('nm', ['--version']) : { status: 1 };

test('the add-on imports only libuv functions that Bun and Deno provide', { skip: nm.status !== 0 && 'needs nm on Linux' }, () => {
  const result = spawnSync('nm', ['-D', '--undefined-only', binding.loaded.file], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const imported = result.stdout.split('\n').map((line) => line.trim().split(/\s+/).pop()).filter((name) => /^uv_/.test(name));
  assert.ok(imported.includes('uv_async_send'), imported.join(' '));
  assert.deepEqual(imported.filter((name) => !BOTH_PROVIDE.has(name)), []);
});
