'use strict';
// scan over a cluster of this file's own whose master is killed in the
// middle of the iteration: its replica, once promoted, is walked from
// cursor 0, so every key is still yielded (some of its keys twice).

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { startCluster, keySlot } = require('../../support/cluster_topology');
const { scan } = require('../../../extra.js');

const { conn, Server } = env.addon;
const bounded = { timeout: 120_000 };

describe('scan while a master fails', { ...bounded, concurrency: false }, () => {
  let cluster;
  before(async () => {
    cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
  });
  after(async () => {
    if (cluster) await cluster.stop();
  });

  test('SIGKILL of a master mid-iteration: every key yielded, the lost master walked again on its successor', bounded, async () => {
    const client = await conn(Server.cluster(cluster.seeds()));
    try {
      const prefix = env.uniqueKey('scan-failover');
      const keys = Array.from({ length: 3000 }, (_, i) => `${prefix}:${i}`);
      await Promise.all(keys.map((key) => client.set(key, 'v')));
      const masters = await cluster.masters();
      const target = masters[masters.length - 1];
      const slots = new Set();
      for (const [from, to] of target.slots) for (let slot = from; slot <= to; slot += 1) slots.add(slot);
      const own = keys.filter((key) => slots.has(keySlot(key)));
      // Its replica holds every key before the master goes.
      const replica = cluster.node(target.replicas[0]);
      const master = cluster.node(target.port);
      assert.ok(await env.eventually(async () =>
        await replica.command(['DBSIZE']) === await master.command(['DBSIZE'])));

      const seen = new Map();
      let ownSeen = 0;
      let killed = false;
      for await (const key of scan(client, { match: `${prefix}:*`, count: 10 })) {
        seen.set(key, (seen.get(key) ?? 0) + 1);
        if (slots.has(keySlot(key))) ownSeen += 1;
        if (!killed && ownSeen === 200) {
          killed = true;
          await master.kill('SIGKILL');
        }
      }
      assert.ok(killed, 'the master was killed mid-iteration');
      assert.deepEqual(keys.filter((key) => !seen.has(key)).slice(0, 5), []);
      // The other masters' keys once each; the lost master's first ones again.
      const twice = [...seen].filter(([, count]) => count > 1).map(([key]) => key);
      assert.ok(twice.every((key) => slots.has(keySlot(key))), 'only keys of the lost master twice');
      assert.ok(twice.length >= 100 && twice.length <= own.length, `${twice.length} keys twice`);
    } finally {
      await client.quit().catch(() => {});
    }
  });
});
