'use strict';
// A 4 MiB value read as bytes, one GET at a time: copy and buffer handling.

const {serially} = require('../lib/window');
const {expect, byteLength} = require('../lib/expect');

const KEY = 'bench:large';

module.exports = {
  name: 'large',
  title: 'GET of a 4 MiB value as bytes, one at a time',
  unit: 'ops',
  counts: {ops: 200, ceilingRequests: 200},
  fixed: {warmup: 5, valueBytes: 4 * 1024 * 1024},
  ceiling: (p) => [{requests: p.ceilingRequests, args: ['-c', '1', '-P', '1', 'GET', KEY]}],
  async setup(raw, p) {
    const value = Buffer.alloc(p.valueBytes);
    for (let i = 0; i < value.length; i++) value[i] = i % 251;
    await raw.command('SET', KEY, value);
  },
  async prepare(client, p, deadline) {
    const value = await client.getB(KEY);
    expect(byteLength(value) === p.valueBytes, `getB returns ${p.valueBytes} bytes`);
    expect(value[1000] === 1000 % 251 && value[p.valueBytes - 1] === (p.valueBytes - 1) % 251,
        'getB returns the stored bytes');
    await serially(p.warmup, () => client.getB(KEY), deadline);
  },
  run(client, p, deadline) {
    return serially(p.ops, () => client.getB(KEY), deadline);
  },
  extra(p, ops, seconds) {
    return {gbps: (ops * p.valueBytes) / seconds / 1e9};
  },
};
