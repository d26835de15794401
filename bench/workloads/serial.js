'use strict';
// One GET at a time: the round-trip cost of a single call.

const {serially} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:serial';
const VALUE = 'v'.repeat(32);

module.exports = {
  name: 'serial',
  title: 'GET, each awaited before the next',
  unit: 'ops',
  counts: {ops: 20000, ceilingRequests: 20000},
  fixed: {warmup: 2000},
  ceiling: (p) => [{requests: p.ceilingRequests, args: ['-c', '1', '-P', '1', 'GET', KEY]}],
  // The same GETs through the native round trip alone (bench/lib/floor.js).
  floor: (p) => ({key: KEY, calls: p.ops}),
  async setup(raw) {
    await raw.command('SET', KEY, VALUE);
  },
  async prepare(client, p, deadline) {
    expect((await client.get(KEY)) === VALUE, 'GET returns the stored string');
    await serially(p.warmup, () => client.get(KEY), deadline);
  },
  run(client, p, deadline) {
    return serially(p.ops, () => client.get(KEY), deadline);
  },
};
