'use strict';
// GET through the generic command, 256 in flight: the same load as
// `concurrent`, so the two rows show what the generic path costs.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:command-get';
const VALUE = 'v'.repeat(32);

module.exports = {
  name: 'command-get',
  title: 'GET through the generic command, 256 in flight (compare: concurrent)',
  unit: 'ops',
  counts: {ops: 300000},
  fixed: {warmup: 10000, inflight: 256},
  async setup(raw) {
    await raw.command('SET', KEY, VALUE);
  },
  async prepare(client, p, deadline) {
    expect(String(await client.command('GET', KEY)) === VALUE, 'GET returns the stored string');
    await windowed(p.warmup, p.inflight, () => client.command('GET', KEY), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, () => client.command('GET', KEY), deadline);
  },
};
