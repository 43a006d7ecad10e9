'use strict';
// The module's numeric and text constants (OPEN_*, result codes, LIMIT_*, ...) as
// one frozen object, for `import { constants } from 'tarnwick'`.

const binding = require('./index.js');

const constants = {};
for (const key of Object.keys(binding)) {
  if (typeof binding[key] !== 'function') constants[key] = binding[key];
}
Object.freeze(constants);

module.exports = { constants };
