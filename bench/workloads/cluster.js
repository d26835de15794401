'use strict';
// GET alternating with SET over 10,000 keys of a 3-master cluster, 256 in flight.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const VALUE = 'v'.repeat(32);
const key = (n) => `bench:cluster:${n}`;

function op(client, i, keys) {
  const k = key((i >> 1) % keys);
  return i & 1 ? client.get(k) : client.set(k, VALUE);
}

module.exports = {
  name: 'cluster',
  title: 'GET alternating with SET over 10,000 keys on 3 masters, 256 in flight',
  target: 'cluster',
  unit: 'ops',
  counts: {ops: 200000},
  // Not scaled: the benchmark's own start on a cluster (reading the slot map) weighs
  // on a short run.
  fixed: {warmup: 10000, inflight: 256, keys: 10000, ceilingRequests: 400000},
  // One connection per master, the window shared out among them; {tag} lets the
  // benchmark route each key to its master.
  ceiling: (p) => {
    const depth = String(Math.ceil(p.inflight / 3));
    const common = ['--cluster', '-c', '3', '-P', depth, '-r', String(p.keys)];
    return [
      {requests: p.ceilingRequests / 2, args: [...common, 'SET', 'bench:{tag}:__rand_int__', VALUE]},
      {requests: p.ceilingRequests / 2, args: [...common, 'GET', 'bench:{tag}:__rand_int__']},
    ];
  },
  async setup() {},
  async prepare(client, p, deadline) {
    // Every key is written once, so the timed GETs all find a value.
    await windowed(p.keys, p.inflight, (n) => client.set(key(n), VALUE), deadline);
    expect((await client.get(key(p.keys - 1))) === VALUE, 'GET returns the stored string');
    await windowed(p.warmup, p.inflight, (i) => op(client, i, p.keys), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, (i) => op(client, i, p.keys), deadline);
  },
  async verify(raw, p, ctx) {
    let total = 0;
    for (const node of ctx.nodes) total += await node.command('DBSIZE');
    expect(total === p.keys, `the cluster holds ${p.keys} keys (found ${total})`);
  },
};
