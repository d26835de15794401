'use strict';
// Slots moving under a steady load, on a cluster of this file's own: a
// quarter of the slots resharded between masters, a storm of MOVED replies
// (the slot map is not asked for more than once per 100 ms), scale-out to a
// fresh empty master (an ASK towards a node the client has never seen, then
// a reshard onto it), and scale-in (its slots moved away, the node removed,
// the client's connection to it dropped).

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { startCluster, keySlot } = require('../../support/cluster_topology');
const { ClusterLoad, within } = require('../../support/cluster_load');

const { conn, Server } = env.addon;
const bounded = { timeout: 240_000 };
const KEYS = 4000;
const LOOPS = 128;

function keyRange(label, count) {
  const prefix = env.uniqueKey(label);
  return Array.from({ length: count }, (_, i) => `${prefix}:${i}`);
}

const summary = (failures) => failures.slice(0, 5).map((f) => `${f.op} ${f.key} (slot ${f.slot}): ${f.message}`);

describe('slots moving under load', { ...bounded, concurrency: false }, () => {
  let cluster;
  let client;

  before(async () => {
    cluster = await startCluster({ masters: 3, replicas: 0 });
    client = await conn(Server.cluster(cluster.seeds()));
  });
  after(async () => {
    if (client) await within(10_000, client.quit().catch(() => {}));
    if (cluster) await cluster.stop();
  });

  // Runs `change()` (which resolves when the operator's tool is done) under
  // a load on `keys`; checks that no call failed, every read saw the last
  // write, the load kept settling calls during the change, and every key
  // reads back its last value from its new owner.
  async function underLoad(keys, change) {
    const load = new ClusterLoad(client, keys, { loops: LOOPS }).start();
    try {
      await load.settles(5000);
      const before = load.settled;
      await change(load);
      const during = load.settled - before;
      await load.settles(5000);
      await load.stop();
      assert.deepEqual(summary(load.failures), []);
      assert.deepEqual(load.wrongReads.slice(0, 5), []);
      assert.ok(during >= 1000, `only ${during} calls settled during the change`);
      await cluster.waitStable();
      const stored = await cluster.readAll(keys);
      const wrong = keys.filter((key) => stored.get(key) !== load.accepted.get(key)[0]);
      assert.deepEqual(wrong.slice(0, 5).map((key) => `${key}: ${stored.get(key)}`), []);
      return { during };
    } finally {
      await load.stop();
    }
  }

  test('a quarter of the slots resharded while thousands of keys are read and written', bounded, async () => {
    const [from, to] = await cluster.masters();
    await underLoad(keyRange('reshard', KEYS), async () => {
      const tool = await cluster.reshard({ from: from.port, to: to.port, slots: 4096 });
      await tool.done;
    });
  });

  test('a storm of MOVED during a reshard: the slot map is asked for at most once per 100 ms', bounded, async () => {
    const masters = await cluster.masters();
    const source = masters.reduce((a, b) => (a.count >= b.count ? a : b));
    const target = masters.find((master) => master.port !== source.port);
    // Keys only in the first 1024 slots of the source: the ones a reshard
    // takes first, so nearly every call meets a MOVED at some point.
    const owned = new Set();
    for (const [from, to] of source.slots) for (let slot = from; slot <= to; slot += 1) owned.add(slot);
    const moving = new Set([...owned].sort((a, b) => a - b).slice(0, 1024));
    const keys = [];
    const prefix = env.uniqueKey('storm');
    for (let i = 0; keys.length < 2000; i += 1) {
      const key = `${prefix}:${i}`;
      if (moving.has(keySlot(key))) keys.push(key);
    }
    let asked;
    let elapsedMs;
    await underLoad(keys, async () => {
      await cluster.resetStats();
      const started = Date.now();
      const tool = await cluster.reshard({ from: source.port, to: target.port, slots: 1024 });
      await tool.done;
      elapsedMs = Date.now() - started;
      asked = await cluster.clusterSlotsCalls();
    });
    const allowed = Math.ceil(elapsedMs / 100) + 1;
    assert.ok(asked <= allowed, `CLUSTER SLOTS asked ${asked} times in ${elapsedMs} ms (at most ${allowed})`);
  });

  test('scale-out: an ASK towards a fresh master the client never saw, then a reshard onto it', bounded, async () => {
    const fresh = await cluster.addMaster();
    const freshId = await cluster.nodeId(fresh.port);

    // One slot moved by hand: the key's old owner answers ASK towards the new node.
    // A slot that holds no other key, so that moving the one key empties it.
    let key;
    let slot;
    let owner;
    for (let i = 0; ; i += 1) {
      key = env.uniqueKey(`asked${i}`);
      slot = keySlot(key);
      owner = (await cluster.owners())[slot];
      if (Number(await rawCommand(owner, 'CLUSTER', 'COUNTKEYSINSLOT', slot)) === 0) break;
    }
    await client.set(key, 'moved by hand');
    const ownerId = await cluster.nodeId(owner);
    assert.equal(await rawCommand(fresh.port, 'CLUSTER', 'SETSLOT', slot, 'IMPORTING', ownerId), 'OK');
    assert.equal(await rawCommand(owner, 'CLUSTER', 'SETSLOT', slot, 'MIGRATING', freshId), 'OK');
    const moved = await rawCommand(owner, 'MIGRATE', env.host, fresh.port, key, 0, 5000);
    assert.equal(moved, 'OK');
    // Each outcome is kept and checked once the slot is closed again, so that
    // a failure here leaves no open slot to the tests that follow.
    const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: error.message }));
    const asked = await settle(client.get(key));
    // A key of that slot that does not exist yet goes to the importing node too.
    const sibling = `{${key}}:sibling`;
    const askedSet = await settle(client.set(sibling, 'new'));
    // The slot is the new node's: MOVED from the old owner, followed.
    for (const node of cluster.live()) {
      assert.equal(await rawCommand(node.port, 'CLUSTER', 'SETSLOT', slot, 'NODE', freshId), 'OK');
    }
    assert.deepEqual(asked, { value: 'moved by hand' });
    assert.deepEqual(askedSet, { value: undefined });
    assert.equal(String(await rawCommand(fresh.port, 'GET', sibling)), 'new');
    assert.equal(await client.get(key), 'moved by hand');
    assert.equal(await client.get(sibling), 'new');
    await cluster.waitStable();

    const source = (await cluster.masters()).reduce((a, b) => (a.count >= b.count ? a : b));
    await underLoad(keyRange('scale-out', KEYS), async () => {
      const tool = await cluster.reshard({ from: source.port, to: fresh.port, slots: 4096 });
      await tool.done;
    });
    const served = (await cluster.masters()).find((master) => master.port === fresh.port);
    assert.ok(served && served.slots.length > 0);
  });

  test('scale-in: a master emptied and removed; the client drops its connection to it', bounded, async () => {
    const masters = await cluster.masters();
    const leaving = masters.reduce((a, b) => (a.count <= b.count ? a : b));
    const target = masters.find((master) => master.port !== leaving.port);
    const { count } = leaving;
    let dropped;
    await underLoad(keyRange('scale-in', KEYS), async (load) => {
      const tool = await cluster.reshard({ from: leaving.port, to: target.port, slots: count });
      await tool.done;
      await cluster.delNode(leaving.port);
      // Still under load: once the map no longer lists the node, the client
      // closes its connection there (the node itself keeps running).
      dropped = await env.eventually(async () => {
        await load.settles(500);
        return (await cluster.clientConnections(leaving.port)) === 0;
      }, 100, 100);
    });
    // The last slots move after the last redirection anyone sees: the map,
    // asked for again while it keeps changing, shows the node gone.
    assert.ok(dropped, `the client still holds connections there:\n${await cluster.clientList(leaving.port)}`);
  });
});
