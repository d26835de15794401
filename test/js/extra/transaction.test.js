'use strict';
// transaction: MULTI, the commands and EXEC written together on one
// connection; one entry per command; EXECABORT; cross-slot refusal; a slot
// moved under it; a lost reply.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { Monitor } = require('../helpers/monitor');
const { clusterClient, ownerOf, moveSlot } = require('../fixtures/cluster');
const { startSwallowingProxy } = require('../fixtures/swallowing_proxy');
const { keySlot } = require('../../support/cluster_topology');
const { command, transaction } = require('../../../extra.js');

const UNKNOWN = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';

for (const protocol of [2, 3]) {
  describe(`transaction (RESP${protocol})`, env.needsServer, () => {
    let client;
    before(async () => {
      client = await env.addon.conn(env.standalone(), undefined, undefined, undefined, protocol);
    });
    after(() => client.quit());

    test('one entry per command, an Error for the one that failed', async () => {
      const k = env.uniqueKey('tx');
      const results = await transaction(client, [['SET', k, 1], ['INCR', k], ['LPUSH', k, 'x'], ['GET', k], ['HSET', `${k}h`, 'f', 'v'], ['HGETALL', `${k}h`]]);
      assert.equal(results.length, 6);
      assert.deepEqual(results.slice(0, 2), ['OK', 2]);
      assert.ok(results[2] instanceof Error);
      assert.match(results[2].message, /^Invalid Argument: WRONGTYPE/);
      assert.equal(results[3], '2');
      assert.deepEqual(results[5], protocol === 3 ? Object.assign(Object.create(null), { f: 'v' }) : ['f', 'v']);
      assert.deepEqual(await transaction(client, []), []);
    });

    test('a command refused while queuing: EXECABORT, nothing applied', async () => {
      const k = env.uniqueKey('abort');
      // The server names no command; the error names the first it refused.
      await assert.rejects(transaction(client, [['SET', k, 1], ['GET'], ['INCR', k]]), /EXECABORT.*\(commands\[1\], GET: ERR wrong number of arguments/);
      assert.equal(await command(client, 'EXISTS', k), 0);
    });

    test('bad input throws with its position; refused commands with their hint', () => {
      assert.throws(() => transaction(client, [['GET', 'a'], ['SET', 'b', {}]]), { code: 'InvalidArg', message: /commands\[1\]\[2\] must be/ });
      assert.throws(() => transaction(client, [['GET', 'a'], 'PING']), { code: 'InvalidArg', message: /commands\[1\] must be an array/ });
      assert.throws(() => transaction(client, [[]]), { code: 'InvalidArg', message: /name is missing/ });
      assert.throws(() => transaction(client, 'PING'), { code: 'InvalidArg' });
      assert.throws(() => transaction(client, [['WATCH', 'k']]), { code: 'InvalidArg', message: /fcall/ });
      assert.throws(() => transaction(client, [['MULTI']]), { code: 'InvalidArg', message: /MULTI is refused/ });
    });
  });
}

describe('transaction on the shared connection', env.needsServer, () => {
  test('nothing of another call comes between MULTI and EXEC', async () => {
    const client = await env.addon.conn(env.standalone());
    const monitor = await Monitor.open(env.port);
    try {
      const k = env.uniqueKey('contiguous');
      const others = [];
      const txs = [];
      for (let round = 0; round < 20; round += 1) {
        for (let i = 0; i < 10; i += 1) others.push(client.set(`${k}:o${round}:${i}`, 'x'), client.get(k));
        txs.push(transaction(client, [['INCR', k], ['INCR', k], ['GET', k]]));
      }
      await Promise.all([...others, ...txs]);
      assert.equal(await client.get(k), '40');
      const marker = env.uniqueKey('end');
      await client.exist(marker);
      const { addr } = monitor.origin(await monitor.withKey(marker));
      const mine = monitor.seen.filter((args) => monitor.origin(args).addr === addr);
      let inside = 0;
      let open = false;
      for (const args of mine) {
        const name = args[0].toUpperCase();
        if (name === 'MULTI') {
          assert.equal(open, false);
          open = true;
          inside = 0;
        } else if (name === 'EXEC') {
          assert.equal(inside, 3);
          open = false;
        } else if (open) {
          assert.ok(['INCR', 'GET'].includes(name) && args[1] === k, `another call's command inside a transaction: ${args.join(' ')}`);
          inside += 1;
        }
      }
    } finally {
      monitor.close();
      await client.quit();
    }
  });

  test('a lost reply after EXEC was written: unknown outcome; a read-only one is sent again', async () => {
    const proxy = await startSwallowingProxy(env.port);
    const client = await env.addon.conn(env.addon.Server.hostPort('127.0.0.1', proxy.port));
    try {
      const k = env.uniqueKey('lost');
      await transaction(client, [['INCR', k], ['GET', k]]);
      proxy.swallow();
      await assert.rejects(transaction(client, [['INCR', k], ['GET', k]]), { message: UNKNOWN });
      assert.equal(String(await rawCommand(env.port, 'GET', k)), '2');
      proxy.swallow();
      assert.deepEqual(await transaction(client, [['GET', k], ['EXISTS', k]]), ['2', 1]);
    } finally {
      await client.quit();
      await proxy.close();
    }
  });
});

describe('transaction on a cluster', env.needsCluster, () => {
  test('keys of two slots refused before sending; one slot, also after the slot moved', async () => {
    const client = await clusterClient(3);
    const tag = `{${env.uniqueKey('txslot')}}`;
    const slot = keySlot(tag);
    const source = await ownerOf(slot);
    const target = env.clusterPorts.find((port) => port !== source);
    const move = (from, to) => moveSlot(slot, from, to);
    try {
      const other = env.uniqueKey('elsewhere');
      await assert.rejects(transaction(client, [['SET', `${tag}a`, 1], ['SET', other, 1]]), (e) =>
        e.message.startsWith('Cluster Error: ') && e.message.includes(`(${slot} and ${keySlot(other)})`));
      assert.equal(Number(await rawCommand(source, 'EXISTS', `${tag}a`)), 0);
      assert.deepEqual(await transaction(client, [['SET', `${tag}a`, 1], ['INCR', `${tag}a`]]), ['OK', 2]);
      await move(source, target);
      assert.deepEqual(await transaction(client, [['INCR', `${tag}a`], ['GET', `${tag}a`]]), [3, '3']);
      assert.equal(String(await rawCommand(target, 'GET', `${tag}a`)), '3');
    } finally {
      await move(target, source);
      await client.quit();
    }
  });
});
