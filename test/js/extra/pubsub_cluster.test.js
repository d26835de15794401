'use strict';
// subscribe() on a cluster: channels and patterns reach the subscriber
// whichever node they are published on, and a killed node's subscriptions
// are made again on another one.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const Redis = require('ioredis');

const env = require('../helpers/env');
const { startCluster } = require('../../support/cluster_topology');
const { subscribe } = require('../../../extra.js');
const { collector } = require('../helpers/messages');

const { conn, Server } = env.addon;

describe('subscribe on the cluster', env.needsCluster, () => {
  for (const protocol of [2, 3]) {
    test(`RESP${protocol}: messages published on every node arrive`, async () => {
      const client = await conn(Server.cluster(env.clusterPorts.map((port) => [env.host, port])), undefined, undefined, undefined, protocol);
      const name = env.uniqueKey('cluster');
      const got = collector();
      const subscription = await subscribe(client, { channels: [name], patterns: [`${name}:*`] }, got.listener);
      const publishers = env.clusterPorts.map((port) => new Redis({ host: env.host, port }));
      try {
        for (const [i, publisher] of publishers.entries()) {
          await publisher.publish(name, `node ${i}`);
          await publisher.publish(`${name}:p`, `pattern ${i}`);
        }
        await got.until(2 * publishers.length);
        assert.deepEqual(got.messages.filter((m) => m.pattern === undefined).map((m) => m.message).sort(),
            publishers.map((_, i) => `node ${i}`));
        await subscription.close();
      } finally {
        await Promise.all(publishers.map((publisher) => publisher.quit()));
        await client.quit();
      }
    });
  }
});

describe('subscribe on a cluster of its own', { timeout: 120_000 }, () => {
  test('the node holding the subscriptions is killed: subscribed again on another', async (t) => {
    const cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
    try {
      const seeds = cluster.seeds();
      const client = await conn(Server.cluster(seeds), undefined, undefined, undefined, undefined, {
        reconnect: { attempts: Infinity, minDelay: 20, maxDelay: 200 },
      });
      const got = collector();
      let resubscribedAt = null;
      await subscribe(client, { channels: ['failover'] }, got.listener, {
        onResubscribe: () => (resubscribedAt = performance.now()),
      });
      // The subscriber's node is the first seed.
      const [firstHost, firstPort] = seeds[0];
      const others = seeds.slice(1).map(([host, port]) => new Redis({ host, port }));
      await others[0].publish('failover', 'before');
      await got.until(1);
      const killedAt = performance.now();
      await cluster.node(firstPort).kill();
      let firstAt = null;
      for (let i = 0; i < 400 && firstAt === null; i += 1) {
        await others[i % others.length].publish('failover', `after ${i}`).catch(() => {});
        if (got.messages.length > 1) firstAt = performance.now();
        else await new Promise((resolve) => setTimeout(resolve, 25));
      }
      assert.ok(firstAt !== null, 'messages flow again');
      assert.ok(resubscribedAt !== null);
      t.diagnostic(`node ${firstHost}:${firstPort} killed: resubscribed after ${Math.round(resubscribedAt - killedAt)} ms, first message after ${Math.round(firstAt - killedAt)} ms`);
      await client.quit();
      await Promise.all(others.map((other) => other.quit()));
    } finally {
      await cluster.stop();
    }
  });
});
