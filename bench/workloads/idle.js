'use strict';
// A connected client with nothing in flight: its CPU time over a fixed wait.

const {expect} = require('../lib/expect');

const KEY = 'bench:idle';

module.exports = {
  name: 'idle',
  title: 'connected, nothing in flight, for 2 s (CPU % of a core)',
  kind: 'idle',
  unit: 'ms',
  counts: {},
  fixed: {idleMs: 2000, settleMs: 200},
  async setup(raw) {
    await raw.command('SET', KEY, 'v');
  },
  async prepare(client, p) {
    expect((await client.get(KEY)) === 'v', 'GET returns the stored string');
    // Lets connection set-up and the first call's aftermath finish first.
    await new Promise((resolve) => setTimeout(resolve, p.settleMs));
  },
  async run(client, p) {
    await new Promise((resolve) => setTimeout(resolve, p.idleMs));
    return p.idleMs;
  },
};
