'use strict';
// The concurrent GET workload while 8 blocked reads (XREADGROUP ... BLOCK 0)
// of the same client wait on the server; compare with `concurrent` in the
// same run. Each client uses what its documentation recommends for blocking
// calls: Kesta `isolateBlocking: true`, ioredis and node-redis a duplicate
// client.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:blocking';
const STREAM = 'bench:blocking:stream';
const GROUP = 'g';
const VALUE = 'v'.repeat(32);
const BLOCKED = 8;

module.exports = {
  name: 'blocking',
  title: 'GET with a window of 256 in flight while 8 blocked reads wait',
  unit: 'ops',
  isolateBlocking: true,
  counts: {ops: 300000},
  fixed: {warmup: 10000, inflight: 256},
  async setup(raw) {
    await raw.command('SET', KEY, VALUE);
    await raw.command('DEL', STREAM);
    await raw.command('XGROUP', 'CREATE', STREAM, GROUP, '$', 'MKSTREAM');
  },
  async prepare(client, p, deadline) {
    expect((await client.get(KEY)) === VALUE, 'GET returns the stored string');
    this.blocked = Array.from({length: BLOCKED}, (_, i) => client.blockedRead(STREAM, GROUP, `c${i}`));
    // The blocked calls are out before timing starts: a round trip on
    // another connection of the server's would not prove it, so the warm-up
    // gives them time to arrive.
    await windowed(p.warmup, p.inflight, () => client.get(KEY), deadline);
  },
  async run(client, p, deadline) {
    const ops = await windowed(p.ops, p.inflight, () => client.get(KEY), deadline);
    // Each entry wakes one blocked reader; they must all still be waiting.
    await client.xaddBatch(STREAM, Array.from({length: BLOCKED}, () => [['f', 'v']]));
    const woken = await Promise.all(this.blocked);
    expect(woken.length === BLOCKED, 'every blocked read was woken by an entry');
    return ops;
  },
};
