'use strict';
// Masters failing under load, on a cluster of this file's own with one
// replica per master and a node timeout of one second: a master killed, a
// graceful failover repeated, a master stopped with thousands of calls
// queued on it, and a master stopped while its replica takes over. After
// each, the cluster is healed (the old master back as a replica).

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { startCluster, keySlot } = require('../../support/cluster_topology');
const { ClusterLoad, UNKNOWN_OUTCOME, within } = require('../../support/cluster_load');

const { conn, Server } = env.addon;
const bounded = { timeout: 180_000 };
const LOOPS = 64;

const summary = (failures) => failures.slice(0, 5).map((f) => `${f.op} ${f.key} (slot ${f.slot}): ${f.message}`);

describe('masters failing under load', { ...bounded, concurrency: false }, () => {
  let cluster;
  let client;
  const keys = [];

  before(async () => {
    cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
    const prefix = env.uniqueKey('failover');
    for (let i = 0; i < 3000; i += 1) keys.push(`${prefix}:${i}`);
  });
  afterEach(async () => {
    if (client) await within(10_000, client.quit().catch(() => {}));
    client = null;
    await cluster.heal();
  });
  after(async () => {
    if (cluster) await cluster.stop();
  });

  async function connect() {
    client = await conn(Server.cluster(cluster.seeds()));
    return client;
  }

  // The master to fail, its replica, and the slots it serves.
  async function victim() {
    const masters = await cluster.masters();
    const master = masters[masters.length - 1];
    const slots = new Set();
    for (const [from, to] of master.slots) for (let slot = from; slot <= to; slot += 1) slots.add(slot);
    return { port: master.port, replica: master.replicas[0], slots };
  }

  // Whether the live nodes list `port` as a master serving slots within `tries` polls.
  function isPromoted(port, tries = 400) {
    return env.eventually(async () => {
      try {
        return (await cluster.masters()).some((master) => master.port === port);
      } catch {
        return false;
      }
    }, tries, 50);
  }

  async function promoted(port) {
    assert.ok(await isPromoted(port), `replica ${port} was not promoted`);
    return Date.now();
  }

  // Failures that a change of master may cause: a call written to the node
  // before it went away, at most one per loop. Everything else must succeed.
  function checkFailures(load, target) {
    const other = load.failures.filter((failure) => !target.slots.has(failure.slot));
    assert.deepEqual(summary(other), [], 'calls failed on the slots of the masters that stayed');
    const own = load.failures.filter((failure) => target.slots.has(failure.slot));
    assert.ok(own.length <= LOOPS, `${own.length} calls failed on the slots of the master that went away`);
    return own;
  }

  // Wrong reads are allowed only where a write acknowledged by the old master
  // had not reached its replica when it went away. A write acknowledged later
  // (by the old master once it woke) is lost in a way a client that dropped
  // the silent connection never shows.
  function checkReads(load, target, gone) {
    const wrong = load.wrongReads.filter((read) => !(target.slots.has(read.slot) && read.ackedAt < gone));
    assert.deepEqual(wrong.slice(0, 5).map((read) => ({ ...read, ackedAfterMs: Math.round(read.ackedAt - gone) })), []);
  }

  test('SIGKILL of a master: its slots wait and are served by the promoted replica, the others never fail', bounded, async () => {
    const target = await victim();
    await connect();
    const load = new ClusterLoad(client, keys, { loops: LOOPS }).start();
    try {
      await load.settles(5000);
      // Writes issued until its exit is seen may have been acknowledged by it.
      await cluster.node(target.port).kill('SIGKILL');
      const killedAt = Date.now();
      await promoted(target.replica);
      await load.settles(10_000);
      await load.stop();
      // Only calls already on their way when the loss was first reported may
      // fail, and only for the loss; later ones wait for the new master.
      const own = checkFailures(load, target);
      const reported = Math.min(...own.map((failure) => failure.settledAt));
      for (const failure of own) {
        const when = `issued ${Math.round(failure.issuedAt - killedAt)} ms after the kill, ` +
          `failed ${Math.round(failure.settledAt - failure.issuedAt)} ms later`;
        assert.match(failure.message, /^IO Error: /, `${failure.op} ${failure.key}, ${when}`);
        assert.ok(failure.issuedAt <= reported, `${failure.op} ${failure.key} failed, ${when}`);
      }
      checkReads(load, target, killedAt);
      // Every key, and so every slot, is served again on the same object; a
      // key may only have lost a write the dead master had not passed on.
      const values = await Promise.all(keys.map((key) => client.get(key)));
      const stale = keys.filter((key, i) => !load.accepted.get(key).includes(values[i]) &&
        !(target.slots.has(keySlot(key)) && load.ackedAt.get(key) < killedAt));
      assert.deepEqual(stale.slice(0, 5), []);
    } finally {
      await load.stop();
    }
  });

  test('graceful CLUSTER FAILOVER, repeated: no call fails, every MOVED is followed', bounded, async () => {
    await connect();
    // Many calls in flight: each is one more chance to be bounced between
    // the old and the new master while the client learns of the change.
    const load = new ClusterLoad(client, keys, { loops: 256 }).start();
    try {
      await load.settles(5000);
      for (let round = 0; round < 6; round += 1) {
        const masters = await cluster.masters();
        const master = masters[round % masters.length];
        const replica = cluster.node(master.replicas[0]);
        // A manual failover that times out (its master busy) is asked for again.
        let done = false;
        for (let attempt = 0; attempt < 3 && !done; attempt += 1) {
          assert.equal(await replica.command(['CLUSTER', 'FAILOVER']), 'OK');
          done = await isPromoted(replica.port, 160);
        }
        assert.ok(done, `replica ${replica.port} was not promoted`);
        await cluster.waitStable();
        await load.settles(3000);
      }
      await load.stop();
      assert.deepEqual(summary(load.failures), []);
      assert.deepEqual(load.wrongReads.slice(0, 5), []);
    } finally {
      await load.stop();
    }
  });

  test('a master stopped with 20,000 calls queued on it: the other masters\' calls keep settling', bounded, async () => {
    const target = await victim();
    // No failover and no full coverage: the node stays silent, the others serve on.
    await cluster.node(target.replica).command(['CONFIG', 'SET', 'cluster-replica-no-failover', 'yes']);
    const nodes = cluster.live();
    for (const node of nodes) await node.command(['CONFIG', 'SET', 'cluster-require-full-coverage', 'no']);
    try {
      await connect();
      const silentKeys = keys.filter((key) => target.slots.has(keySlot(key)));
      const otherKeys = keys.filter((key) => !target.slots.has(keySlot(key)));
      await Promise.all(silentKeys.map((key) => client.set(key, 'before')));

      cluster.node(target.port).signal('SIGSTOP');
      const queued = [];
      for (let i = 0; i < 20_000; i += 1) {
        const key = silentKeys[i % silentKeys.length];
        queued.push(client.set(key, `queued ${i}`).then(() => null, (error) => error.message));
      }
      // A fixed amount of work on the other masters, all of it while the
      // node is stopped; the bound is many times what it takes when all answer.
      const load = new ClusterLoad(client, otherKeys, { loops: LOOPS, maxCalls: 20_000 }).start();
      const finished = await within(30_000, load.running.then(() => true), false);
      const settledWhileStopped = load.settled;
      cluster.node(target.port).signal('SIGCONT');
      await load.stop();
      assert.ok(finished, `only ${settledWhileStopped} of 20000 calls settled while one master was stopped`);
      assert.deepEqual(summary(load.failures), []);
      assert.deepEqual(load.wrongReads.slice(0, 5), []);
      // The queued calls are answered once the node wakes.
      const outcomes = await within(60_000, Promise.all(queued), null);
      assert.ok(outcomes !== null, 'the queued calls did not settle after SIGCONT');
      assert.deepEqual(outcomes.filter((outcome) => outcome !== null).slice(0, 5), []);
    } finally {
      cluster.node(target.port).signal('SIGCONT');
      // Failover is allowed again only once the node is seen to be back, so
      // that its replica does not take over late, in the next test.
      await cluster.waitStable();
      await cluster.node(target.replica).command(['CONFIG', 'SET', 'cluster-replica-no-failover', 'no']);
      for (const node of nodes) await node.command(['CONFIG', 'SET', 'cluster-require-full-coverage', 'yes']);
    }
  });

  test('a master stopped while its replica is promoted: its slots are served before it wakes', bounded, async () => {
    const target = await victim();
    await connect();
    // Keys of its slots that the load does not write.
    const silentKeys = [];
    const prefix = env.uniqueKey('after-promotion');
    for (let i = 0; silentKeys.length < 300; i += 1) {
      if (target.slots.has(keySlot(`${prefix}:${i}`))) silentKeys.push(`${prefix}:${i}`);
    }
    const load = new ClusterLoad(client, keys, { loops: LOOPS }).start();
    try {
      await load.settles(5000);
      cluster.node(target.port).signal('SIGSTOP');
      await cluster.node(target.port).stoppedNow();
      const stoppedAt = Date.now();
      await promoted(target.replica);
      // Calls for its slots issued now are served by the new master while
      // the old one is still stopped. A write sent to the old master before
      // the client learnt of the change may reject with its outcome unknown;
      // it is written again here, as its caller would.
      const writeAndRead = async (key) => {
        for (let attempt = 0; attempt < 5; attempt += 1) {
          try {
            await client.set(key, 'after promotion');
            break;
          } catch (error) {
            if (error.message !== UNKNOWN_OUTCOME) throw error;
          }
        }
        return client.get(key);
      };
      const served = await within(20_000, Promise.all(silentKeys.map(writeAndRead))
        .then((values) => values, (error) => error.message), 'not served within 20 s of the promotion');
      cluster.node(target.port).signal('SIGCONT');
      await load.stop();
      assert.ok(Array.isArray(served), String(served));
      const unread = silentKeys.filter((key, i) => served[i] !== 'after promotion');
      assert.deepEqual(unread.slice(0, 3).map((key) => `${key}: ${served[silentKeys.indexOf(key)]}`), []);
      // Written writes reject with the unknown outcome; everything else succeeds.
      for (const failure of checkFailures(load, target)) {
        assert.deepEqual([failure.op, failure.message], ['set', UNKNOWN_OUTCOME]);
      }
      checkReads(load, target, stoppedAt);
    } finally {
      cluster.node(target.port).signal('SIGCONT');
      await load.stop();
    }
  });
});
