'use strict';
// The floor of W3: the bare Node-API async work of bench/c/floor.c, as many
// round trips as W3 makes lookups. Like with like: tarnwick's 64 lookups in
// flight over 16 statements have at most 16 work items on the pool (a statement
// runs one operation at a time), so the floor keeps 16 in flight; the awaited
// variant keeps one.

const { PATHS } = require('../lib/build.js');
const m = require('../lib/measure.js');

const floor = require(PATHS.floor);

const tasks = {
  async w3({ sizes, variant }) {
    const awaited = variant === 'floor-awaited';
    const inFlight = awaited ? 1 : sizes.statements;
    const count = awaited ? sizes.w3AwaitedLookups : sizes.w3Lookups;
    const start = (i, done) => floor.roundTrip(done);
    await m.pipeline(2000, inFlight, start);
    const t0 = m.start();
    await m.pipeline(count, inFlight, start);
    return { samples: [m.since(t0)], ops: count };
  },
};

module.exports = { tasks };
