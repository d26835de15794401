'use strict';
// Many GETs on one client with a fixed number outstanding.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:concurrent';
const VALUE = 'v'.repeat(32);

module.exports = {
  name: 'concurrent',
  title: 'GET with a window of 256 in flight',
  unit: 'ops',
  counts: {ops: 300000, ceilingRequests: 1000000},
  fixed: {warmup: 10000, inflight: 256},
  ceiling: (p) => [{requests: p.ceilingRequests, args: ['-c', '1', '-P', String(p.inflight), 'GET', KEY]}],
  async setup(raw) {
    await raw.command('SET', KEY, VALUE);
  },
  async prepare(client, p, deadline) {
    expect((await client.get(KEY)) === VALUE, 'GET returns the stored string');
    await windowed(p.warmup, p.inflight, () => client.get(KEY), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, () => client.get(KEY), deadline);
  },
};
