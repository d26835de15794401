'use strict';
// command on the 3-master cluster: routed by the keys the server's command
// table names, refused across slots before anything is sent, keyless
// commands by their tips, and routing that follows a moved slot.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { Monitor } = require('../helpers/monitor');
const { keysPerMaster, clusterClient, ownerOf, moveSlot } = require('../fixtures/cluster');
const { keySlot } = require('../../support/cluster_topology');
const { command } = require('../../../extra.js');

// Every command the masters' MONITORs saw with `marker` among its words.
async function seenEverywhere(monitors, client, marker) {
  // A marker write on every master brings each MONITOR up to date.
  for (const [port, key] of await keysPerMaster('marker')) {
    await command(client, 'SET', key, 'flush');
    await monitors.get(port).withKey(key);
  }
  return [...monitors.values()].flatMap((m) => m.seen.filter((args) => args.includes(marker)));
}

for (const protocol of [2, 3]) {
  describe(`command on a cluster (RESP${protocol})`, env.needsCluster, () => {
    let client;
    before(async () => {
      client = await clusterClient(protocol);
    });
    after(() => client.quit());

    test('one key, keys of one slot, EVAL with keys, a container subcommand, SORT', async () => {
      const tag = `{${env.uniqueKey('tag')}}`;
      for (const [port, key] of await keysPerMaster('one')) {
        assert.equal(await command(client, 'SET', key, port), 'OK');
        assert.equal(String(await rawCommand(port, 'GET', key)), String(port));
        assert.equal(await command(client, 'OBJECT', 'ENCODING', key), 'int');
      }
      assert.equal(await command(client, 'MSET', `${tag}a`, 1, `${tag}b`, 2), 'OK');
      assert.deepEqual(await command(client, 'MGET', `${tag}a`, `${tag}b`, `${tag}c`), ['1', '2', null]);
      assert.equal(await command(client, 'EVAL', "return redis.call('INCRBY', KEYS[1], ARGV[1])", 1, `${tag}a`, 41), 42);
      assert.equal(await command(client, 'ZUNIONSTORE', `${tag}u`, 2, `${tag}z1`, `${tag}z2`), 0);
      assert.deepEqual(await command(client, 'XREAD', 'COUNT', 1, 'STREAMS', `${tag}s1`, `${tag}s2`, 0, 0), null);
      // SORT's table entry is incomplete: its keys come from COMMAND GETKEYS.
      await command(client, 'RPUSH', `${tag}list`, 3, 1, 2);
      assert.deepEqual(await command(client, 'SORT', `${tag}list`, 'STORE', `${tag}sorted`), 3);
      assert.deepEqual(await command(client, 'LRANGE', `${tag}sorted`, 0, -1), ['1', '2', '3']);
    });

    test('keys in two slots reject before anything is sent, naming two slots', async () => {
      const ports = env.clusterPorts;
      const monitors = new Map();
      for (const port of ports) monitors.set(port, await Monitor.open(port));
      try {
        const marker = env.uniqueKey('cross');
        const [a, b] = [...(await keysPerMaster('cross')).values()];
        const calls = [['MGET', a, b, marker], ['DEL', a, b, marker], ['EVAL', 'return 1', 2, a, b, marker],
          ['MSET', a, marker, b, marker]];
        for (const call of calls) {
          await assert.rejects(command(client, ...call), (e) => e.message.startsWith('Cluster Error: ') &&
            e.message.includes(`(${keySlot(a)} and ${keySlot(b)})`), call[0]);
        }
        assert.deepEqual(await seenEverywhere(monitors, client, marker), []);
      } finally {
        for (const m of monitors.values()) m.close();
      }
    });

    test('keyless commands: one master, DBSIZE of every master, SCRIPT EXISTS combined, KEYS concatenated, SPUBLISH by its channel', async () => {
      assert.equal(await command(client, 'PING'), 'PONG');
      const marker = env.uniqueKey('keys');
      for (const key of (await keysPerMaster(marker)).values()) await command(client, 'SET', key, 1);
      // Other tests write meanwhile: DBSIZE is seen asked of every master.
      const monitors = await Promise.all(env.clusterPorts.map((port) => Monitor.open(port)));
      try {
        assert.ok(await command(client, 'DBSIZE') >= env.clusterPorts.length);
        await Promise.all(monitors.map((m) => m.next((args) => args[0].toUpperCase() === 'DBSIZE')));
      } finally {
        for (const m of monitors) m.close();
      }
      // SCRIPT EXISTS is true only where every master has the script.
      const script = `return 1 -- ${marker}`;
      const sha = String(await rawCommand(env.clusterPorts[0], 'SCRIPT', 'LOAD', script));
      assert.deepEqual(await command(client, 'SCRIPT', 'EXISTS', sha), [0]);
      for (const port of env.clusterPorts) await rawCommand(port, 'SCRIPT', 'LOAD', script);
      assert.deepEqual(await command(client, 'SCRIPT', 'EXISTS', sha), [1]);
      const found = await command(client, 'KEYS', `kesta-test:${marker}:*`);
      assert.equal(found.length, env.clusterPorts.length);
      const channel = env.uniqueKey('channel');
      const monitor = await Monitor.open(await ownerOf(keySlot(channel)));
      try {
        assert.equal(await command(client, 'SPUBLISH', channel, 'hello'), 0);
        const seen = await monitor.withKey(channel);
        assert.equal(seen[0].toUpperCase(), 'SPUBLISH');
      } finally {
        monitor.close();
      }
    });
  });
}

describe('command after a slot moved', env.needsCluster, () => {
  test('follows the new owner', async () => {
    const client = await clusterClient(3);
    const key = env.uniqueKey('moved');
    const slot = keySlot(key);
    const source = await ownerOf(slot);
    const target = env.clusterPorts.find((port) => port !== source);
    const move = (from, to) => moveSlot(slot, from, to);
    try {
      assert.equal(await command(client, 'SET', key, 'before'), 'OK');
      await move(source, target);
      assert.equal(await command(client, 'GET', key), 'before');
      assert.equal(await command(client, 'SET', key, 'after'), 'OK');
      assert.equal(String(await rawCommand(target, 'GET', key)), 'after');
    } finally {
      await move(target, source);
      await client.quit();
    }
  });
});
