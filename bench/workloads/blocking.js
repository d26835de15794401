'use strict';
// The concurrent GET workload while 8 BLPOP ... 0 of the same client wait
// on the server; compare with `concurrent` in the same run. Each client
// runs them the way its documentation recommends: Kesta with
// `command(client, 'BLPOP', ...)` as for any command, ioredis and
// node-redis on a duplicate client.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:blocking';
const LIST = 'bench:blocking:list';
const VALUE = 'v'.repeat(32);
const BLOCKED = 8;

module.exports = {
  name: 'blocking',
  title: 'GET with a window of 256 in flight while 8 BLPOPs wait',
  unit: 'ops',
  counts: {ops: 300000},
  fixed: {warmup: 10000, inflight: 256},
  async setup(raw) {
    await raw.command('SET', KEY, VALUE);
    await raw.command('DEL', LIST);
  },
  async prepare(client, p, deadline) {
    expect((await client.get(KEY)) === VALUE, 'GET returns the stored string');
    this.blocked = Array.from({length: BLOCKED}, () => client.blockedPop(LIST));
    // The warm-up gives the blocked calls time to reach the server.
    await windowed(p.warmup, p.inflight, () => client.get(KEY), deadline);
  },
  async run(client, p, deadline) {
    const ops = await windowed(p.ops, p.inflight, () => client.get(KEY), deadline);
    // One element for each: they must all still be waiting.
    await client.command('RPUSH', LIST, ...Array.from({length: BLOCKED}, (_, i) => `e${i}`));
    const woken = await Promise.all(this.blocked);
    expect(woken.every((popped) => popped !== null), 'every BLPOP was woken by an element');
    return ops;
  },
};
