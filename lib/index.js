'use strict';
// Loads the native add-on and gives its classes an event-emitter `emit`, which the
// add-on calls for "open", "close", "error" and the hook events.

const { EventEmitter } = require('node:events');
const path = require('node:path');

const REQUIRED_NAPI = 10;
const napiVersion = Number(process.versions.napi);
if (!(napiVersion >= REQUIRED_NAPI)) {
  throw new Error(
    `tarnwick requires Node-API version ${REQUIRED_NAPI} (Node.js >= 22.14); ` +
      `this Node.js ${process.version} provides Node-API version ${process.versions.napi}`,
  );
}

// Development builds (Debug, or the sanitizer build used by the test suite) are
// picked with TARNWICK_BUILD; only these names are accepted.
const BUILDS = new Set(['Release', 'Debug', 'Asan']);
const build = process.env.TARNWICK_BUILD || 'Release';
if (!BUILDS.has(build)) {
  throw new Error(`TARNWICK_BUILD must be one of ${[...BUILDS].join(', ')}; got ${JSON.stringify(build)}`);
}

const binding = require(path.join(__dirname, '..', 'build', build, 'tarnwick.node'));

for (const name of ['Database', 'Statement', 'Backup', 'Session', 'Blob']) {
  const cls = binding[name];
  if (typeof cls === 'function' && cls.prototype) {
    Object.setPrototypeOf(cls.prototype, EventEmitter.prototype);
  }
}

module.exports = binding;
