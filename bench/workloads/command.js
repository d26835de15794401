'use strict';
// Commands the typed methods lack, through each client's generic command
// (kesta/extra's command, ioredis call, node-redis sendCommand): INCR, LPUSH
// and LPOP mixed, 256 in flight.

const {windowed} = require('../lib/window');
const {expect} = require('../lib/expect');

const COUNTER = 'bench:command:n';
const LIST = 'bench:command:list';

function mixed(client) {
  let i = 0;
  return () => {
    i += 1;
    if (i % 3 === 0) return client.command('INCR', COUNTER);
    if (i % 3 === 1) return client.command('LPUSH', LIST, 'item');
    return client.command('LPOP', LIST);
  };
}

module.exports = {
  name: 'command',
  title: 'INCR, LPUSH and LPOP through the generic command, 256 in flight',
  unit: 'ops',
  counts: {ops: 300000},
  fixed: {warmup: 10000, inflight: 256},
  async setup(raw) {
    await raw.command('DEL', COUNTER, LIST);
  },
  async prepare(client, p, deadline) {
    expect(typeof client.command === 'function', 'the client has a generic command');
    const before = Number(await client.command('INCR', COUNTER));
    expect(Number(await client.command('INCR', COUNTER)) === before + 1, 'INCR counts');
    await windowed(p.warmup, p.inflight, mixed(client), deadline);
  },
  run(client, p, deadline) {
    return windowed(p.ops, p.inflight, mixed(client), deadline);
  },
};
