'use strict';
// Every SET started in one synchronous loop, then all awaited together.

const {checkDeadline} = require('../lib/window');
const {expect} = require('../lib/expect');

const VALUE = 'v'.repeat(32);

function keys(prefix, n) {
  return Array.from({length: n}, (_, i) => `${prefix}${i}`);
}

async function burst(client, keyList, deadline) {
  checkDeadline(deadline);
  const pending = new Array(keyList.length);
  for (let i = 0; i < keyList.length; i++) pending[i] = client.set(keyList[i], VALUE);
  await Promise.all(pending);
  return keyList.length;
}

module.exports = {
  name: 'burst',
  title: 'SET, all started in one loop, then Promise.all',
  unit: 'ops',
  counts: {ops: 100000, ceilingRequests: 300000},
  fixed: {warmup: 5000},
  // The whole burst is one pipeline, as far as one connection can take it.
  ceiling: (p) => [{
    requests: p.ceilingRequests,
    args: ['-c', '1', '-P', String(Math.min(p.ops, 100000)), '-r', String(p.ops), 'SET', 'bench:burst:__rand_int__', VALUE],
  }],
  async setup() {},
  async prepare(client, p, deadline) {
    await burst(client, keys('bench:warm:', p.warmup), deadline);
    expect((await client.get('bench:warm:0')) === VALUE, 'SET stored the value');
    this.keyList = keys('bench:burst:', p.ops);
  },
  run(client, p, deadline) {
    return burst(client, this.keyList, deadline);
  },
  async verify(raw, p) {
    const last = await raw.command('GET', `bench:burst:${p.ops - 1}`);
    expect(last !== null && last.toString() === VALUE, 'the last SET of the burst was stored');
  },
};
