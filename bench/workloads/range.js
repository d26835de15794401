'use strict';
// ZRANGEBYSCORE WITHSCORES LIMIT 0 100 on a sorted set of 1,000 members.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:range';
// Numeric bounds covering every score: all clients send the same command.
const MIN = 0;
const MAX = 1000;

function pairCount(reply) {
  if (!Array.isArray(reply)) return -1;
  // Some clients return [member, score] pairs or objects, others a flat list.
  const nested = reply.length > 0 && typeof reply[0] === 'object' && !(reply[0] instanceof Uint8Array);
  return nested ? reply.length : reply.length / 2;
}

module.exports = {
  name: 'range',
  title: 'ZRANGEBYSCORE WITHSCORES LIMIT 0 100 of 1,000 members, 64 in flight',
  unit: 'ops',
  counts: {ops: 20000, ceilingRequests: 40000},
  fixed: {warmup: 1000, inflight: 64, members: 1000, limit: 100},
  ceiling: (p) => [{
    requests: p.ceilingRequests,
    args: ['-c', '1', '-P', String(p.inflight), 'ZRANGEBYSCORE', KEY, String(MIN), String(MAX), 'WITHSCORES', 'LIMIT', '0', String(p.limit)],
  }],
  async setup(raw, p) {
    const args = [];
    for (let i = 0; i < p.members; i++) args.push(i, `member:${i}`);
    await raw.command('ZADD', KEY, ...args);
  },
  async prepare(client, p, deadline) {
    const reply = await client.zrangeWithScores(KEY, MIN, MAX, 0, p.limit);
    expect(pairCount(reply) === p.limit, `the range returns ${p.limit} members with scores`);
    await windowed(p.warmup, p.inflight, () => client.zrangeWithScores(KEY, MIN, MAX, 0, p.limit), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, () => client.zrangeWithScores(KEY, MIN, MAX, 0, p.limit), deadline);
  },
};
