'use strict';
// HSET of one field alternating with HMGET of four, with a window in flight.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:hash';
const FIELDS = ['f0', 'f1', 'f2', 'f3'];
const VALUE = 'v'.repeat(16);

function op(client, i) {
  if (i & 1) return client.hmget(KEY, FIELDS);
  return client.hset(KEY, FIELDS[(i >> 1) & 3], VALUE);
}

module.exports = {
  name: 'hash',
  title: 'HSET alternating with HMGET of 4 fields, 128 in flight',
  unit: 'ops',
  counts: {ops: 100000, ceilingRequests: 200000},
  fixed: {warmup: 5000, inflight: 128},
  // Half HSET, half HMGET: the two rates combine harmonically.
  ceiling: (p) => [
    {requests: p.ceilingRequests / 2, args: ['-c', '1', '-P', String(p.inflight), 'HSET', KEY, FIELDS[0], VALUE]},
    {requests: p.ceilingRequests / 2, args: ['-c', '1', '-P', String(p.inflight), 'HMGET', KEY, ...FIELDS]},
  ],
  async setup(raw) {
    await raw.command('HSET', KEY, ...FIELDS.flatMap((f) => [f, VALUE]));
  },
  async prepare(client, p, deadline) {
    const values = await client.hmget(KEY, FIELDS);
    expect(Array.isArray(values) && values.length === 4 && values.every((v) => String(v) === VALUE),
        'HMGET returns the four values');
    await windowed(p.warmup, p.inflight, (i) => op(client, i), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, (i) => op(client, i), deadline);
  },
};
