'use strict';
// The floor of W3: the bare Node-API async work of bench/c/floor.c, 64 in
// flight, as many round trips as W3 makes lookups.

const { PATHS } = require('../lib/build.js');
const m = require('../lib/measure.js');

const floor = require(PATHS.floor);

const tasks = {
  async w3({ sizes }) {
    const start = (i, done) => floor.roundTrip(done);
    await m.pipeline(2000, sizes.inFlight, start);
    const t0 = m.now();
    await m.pipeline(sizes.w3Lookups, sizes.inFlight, start);
    return { samples: [m.now() - t0], ops: sizes.w3Lookups };
  },
};

module.exports = { tasks };
