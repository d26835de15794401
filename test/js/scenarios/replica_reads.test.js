'use strict';
// readFrom: 'replica' on a cluster with a replica per master: calls that
// only read land on the replicas (MONITOR shows them), writes never do, and
// reads go to the master while its replica is down.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { Monitor } = require('../helpers/monitor');
const { rawCommand } = require('../helpers/resp');
const { startCluster, keySlot } = require('../../support/cluster_topology');
const { command, transaction } = require('../../../extra.js');

const { conn, Server } = env.addon;
const bounded = { timeout: 120_000 };

// The GETs of `key` that `monitor` saw from a client connection (not the
// replication link of `masterPort`).
function readsOf(monitor, key, masterPort) {
  return monitor.seen.filter((args) => {
    if (args[0].toUpperCase() !== 'GET' || args[1] !== key) return false;
    const origin = monitor.origin(args);
    return !origin || !origin.addr.endsWith(`:${masterPort}`);
  });
}

describe('readFrom: replica', { ...bounded, concurrency: false }, () => {
  let cluster;
  let master;
  let replica;
  let key;
  const monitors = [];

  before(async () => {
    cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
    // A server lists a replica in CLUSTER SLOTS only once it has replicated
    // something: a write on every master first.
    for (const m of await cluster.masters()) {
      const [from, to] = m.slots[0];
      let i = 0;
      while (!(keySlot(`seed:${i}`) >= from && keySlot(`seed:${i}`) <= to)) i += 1;
      await rawCommand(m.port, 'SET', `seed:${i}`, 'x');
    }
    const seed = cluster.seeds()[0][1];
    const listed = async () => (await rawCommand(seed, 'CLUSTER', 'SLOTS')).every((entry) => entry.length > 3);
    assert.ok(await env.eventually(listed, 200, 50), 'the servers never listed their replicas');
    key = env.uniqueKey('replica-read');
    const slot = keySlot(key);
    const owner = (await cluster.masters()).find((m) => m.slots.some(([from, to]) => slot >= from && slot <= to));
    master = owner.port;
    [replica] = owner.replicas;
    monitors.push(await Monitor.open(master), await Monitor.open(replica));
  });
  after(async () => {
    for (const monitor of monitors) monitor.close();
    if (cluster) await cluster.stop();
  });

  test('reads go to the replica in turn, writes to the master; the default reads the master', bounded, async () => {
    const [onMaster, onReplica] = monitors;
    const client = await conn(Server.cluster(cluster.seeds()), undefined, undefined, undefined, undefined, { readFrom: 'replica' });
    const plain = await conn(Server.cluster(cluster.seeds()));
    try {
      await client.set(key, 'v');
      await transaction(client, [['SET', key, 'w'], ['GET', key]]);
      assert.ok(await env.eventually(async () => (await client.get(key)) === 'w'));
      for (let i = 0; i < 20; i += 1) {
        await client.get(key);
        await command(client, 'GET', key);
      }
      await plain.get(key);
      assert.ok(await env.eventually(() => readsOf(onReplica, key, master).length >= 40));
      // Writes reached the replica only through its replication link.
      const writes = onReplica.seen.filter((args) => args[0].toUpperCase() === 'SET' && args[1] === key);
      assert.ok(writes.every((args) => onReplica.origin(args).addr.endsWith(`:${master}`)), 'a write went to the replica');
      // The client that reads from masters sent its one GET there.
      assert.ok(await env.eventually(() => readsOf(onMaster, key, master).length >= 1));
      assert.ok(readsOf(onMaster, key, master).length <= 2, 'replica reads went to the master');
    } finally {
      await client.quit();
      await plain.quit();
    }
  });

  test('with the replica killed, reads go to the master and none fails', bounded, async () => {
    const [onMaster] = monitors;
    const client = await conn(Server.cluster(cluster.seeds()), undefined, undefined, undefined, undefined, { readFrom: 'replica' });
    try {
      await client.set(key, 'x');
      assert.ok(await env.eventually(async () => (await client.get(key)) === 'x'));
      monitors[1].close();
      await cluster.node(replica).kill();
      const before = readsOf(onMaster, key, master).length;
      for (let i = 0; i < 50; i += 1) assert.equal(await client.get(key), 'x', `read ${i}`);
      assert.ok(await env.eventually(() => readsOf(onMaster, key, master).length > before));
    } finally {
      await client.quit();
    }
  });
});
