'use strict';
// Shard channels on a cluster of the test's own, under a publishing load:
// a slot moved with SETSLOT, then its new master killed and a replica
// promoted; each time the channel is subscribed again at the new owner.
// First with conn's options at their defaults and no other traffic: a
// client whose only calls are its subscriptions.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { startCluster, keySlot } = require('../../support/cluster_topology');
const { subscribe } = require('../../../extra.js');

const { conn, Server } = env.addon;
const { collector, sleep } = require('../helpers/messages');

// Publishes to `channel` every few ms until stop(), at every live master
// (all but its slot's owner refuse it), so that no client's view of the
// map decides where it goes; what the owner took is counted.
function publishing(cluster, channel) {
  let running = true;
  let sent = 0;
  const done = (async () => {
    for (let i = 0; running && i < 20_000; i += 1) {
      const masters = cluster.live();
      const outcomes = await Promise.all(masters.map((node) =>
        node.command(['SPUBLISH', channel, `m${i}`], 500).then(() => 1, () => 0)));
      sent += outcomes.reduce((a, b) => a + b, 0);
      await sleep(5);
    }
  })();
  return { stop: async () => { running = false; await done; return sent; } };
}

// The first message after `since`, waited for up to `ms`.
async function firstAfter(got, since, ms = 20_000) {
  const limit = performance.now() + ms;
  for (;;) {
    const message = got.messages.find((m) => m.at > since);
    if (message) return message;
    if (performance.now() > limit) throw new Error('no message arrived');
    await sleep(10);
  }
}

// Every `ms` until stop(): PUBLISH and SPUBLISH at every live master (those
// not serving the shard channel's slot refuse it).
function publishingBoth(cluster, channel, shard) {
  let running = true;
  const done = (async () => {
    for (let i = 0; running && i < 20_000; i += 1) {
      await Promise.all(cluster.live().map((node) => Promise.all([
        node.command(['PUBLISH', channel, `m${i}`], 500).catch(() => {}),
        node.command(['SPUBLISH', shard, `m${i}`], 500).catch(() => {}),
      ])));
      await sleep(20);
    }
  })();
  return { stop: async () => { running = false; await done; } };
}

describe("shard channels with conn's options at their defaults and no other traffic", { timeout: 120_000 }, () => {
  test('a shard channel whose slot no map names is placed once a node serves it', async () => {
    const cluster = await startCluster({ masters: 3, replicas: 0 });
    let client;
    try {
      client = await conn(Server.cluster(cluster.seeds()));
      const shard = env.uniqueKey('unserved');
      const slot = keySlot(shard);
      const owner = (await cluster.owners())[slot];
      for (const node of cluster.live()) await node.command(['CLUSTER', 'DELSLOTS', slot]).catch(() => {});
      const got = collector();
      const subscribed = subscribe(client, { shardChannels: [shard] }, got.listener);
      await sleep(300);
      await cluster.node(owner).command(['CLUSTER', 'ADDSLOTS', slot]);
      await subscribed;
      for (let i = 0; i < 200 && got.messages.length === 0; i += 1) {
        await cluster.node(owner).command(['SPUBLISH', shard, 'placed']).catch(() => {});
        await sleep(25);
      }
      assert.equal(got.messages[0].message, 'placed');
    } finally {
      if (client) await client.quit().catch(() => {});
      await cluster.stop();
    }
  });

  test('the master of a shard channel and of the channels killed: all held again at the promoted replica', async (t) => {
    const cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
    let client;
    try {
      const events = [];
      client = await conn(Server.cluster(cluster.seeds()), undefined, undefined, undefined, undefined, {
        onEvent: (event) => events.push({ ...event, at: performance.now() }),
      });
      // The channels go to the map's first master; the shard channel is
      // taken on the same one, so that the kill takes both.
      const owners = await cluster.owners();
      const victim = owners[0];
      let shard;
      for (let i = 0; shard === undefined; i += 1) {
        const name = env.uniqueKey(`shard${i}`);
        if (owners[keySlot(name)] === victim) shard = name;
      }
      const channel = env.uniqueKey('plain');
      const got = collector();
      let resubscribed = 0;
      await subscribe(client, { shardChannels: [shard], channels: [channel], patterns: [`${channel}:*`] }, got.listener,
        { onResubscribe: () => { resubscribed += 1; } });
      const subscriberAt = events.filter((e) => e.type === 'connect' && e.role === 'subscriber').map((e) => e.address);
      assert.ok(subscriberAt.every((address) => address === `127.0.0.1:${victim}`), subscriberAt.join(', '));
      const load = publishingBoth(cluster, channel, shard);
      const kinds = (since) => new Set(got.messages.filter((m) => m.at > since).map((m) => m.channel));
      const all = (since) => kinds(since).has(channel) && kinds(since).has(shard);
      for (let i = 0; i < 500 && !all(0); i += 1) await sleep(10);
      assert.ok(all(0), 'messages of both before the kill');
      const replica = (await cluster.masters()).find((m) => m.port === victim).replicas[0];
      await cluster.node(victim).kill('SIGKILL');
      const killedAt = performance.now();
      for (let i = 0; i < 3000 && !all(killedAt); i += 1) await sleep(10);
      await load.stop();
      assert.ok(all(killedAt), `messages of both after the kill: ${[...kinds(killedAt)].join(', ')}`);
      assert.ok(resubscribed >= 1, 'onResubscribe was called');
      assert.ok(!events.some((e) => e.type === 'stop'));
      const lost = events.filter((e) => e.type === 'disconnect' && e.role === 'subscriber');
      assert.ok(lost.length >= 1, 'the subscriber connections told their loss');
      const mapAt = events.find((e) => e.type === 'topology' && e.at > killedAt)?.at;
      const shardAt = got.messages.find((m) => m.at > killedAt && m.channel === shard).at;
      t.diagnostic(`shard channel served again ${Math.round(shardAt - mapAt)} ms after the map named replica ` +
        `${replica} (${Math.round(shardAt - killedAt)} ms after the kill)`);
    } finally {
      if (client) await client.quit().catch(() => {});
      await cluster.stop();
    }
  });
});

describe('shard channels on a cluster of its own', { timeout: 120_000 }, () => {
  test('a slot moved with SETSLOT, then its master killed: subscribed again at each new owner', async (t) => {
    const cluster = await startCluster({ masters: 3, replicas: 1, nodeTimeoutMs: 1000 });
    let client;
    try {
      const topologyAt = [];
      client = await conn(Server.cluster(cluster.seeds()), undefined, undefined, undefined, undefined, {
        reconnect: { attempts: Infinity, minDelay: 20, maxDelay: 200 },
        onEvent: (event) => { if (event.type === 'topology') topologyAt.push(performance.now()); },
      });
      const channel = env.uniqueKey('moving');
      const slot = keySlot(channel);
      const got = collector();
      let resubscribed = 0;
      await subscribe(client, { shardChannels: [channel] }, got.listener, { onResubscribe: () => (resubscribed += 1) });
      const load = publishing(cluster, channel);
      await got.until(1);

      // The slot moves to another master: every master is told.
      const owners = await cluster.owners();
      const masters = await cluster.masters();
      const target = masters.find((master) => master.port !== owners[slot]);
      // Taken before the first SETSLOT: the old owner lets the channel go at
      // once, and the client can learn the new map before the last master is told.
      const movedAt = performance.now();
      for (const master of masters) await cluster.node(master.port).command(['CLUSTER', 'SETSLOT', slot, 'NODE', target.id]);
      // Messages published at the old owner after it let go are refused with
      // MOVED; the peer follows them. A map naming the new owner comes next.
      const afterMove = await firstAfterMap(got, topologyAt, movedAt);
      assert.ok(resubscribed >= 1, 'onResubscribe called after the move');
      t.diagnostic(`slot moved: first message ${Math.round(afterMove.fromMap)} ms after the map named the new owner ` +
        `(${Math.round(afterMove.message.at - movedAt)} ms after SETSLOT)`);

      // The new owner is killed once every node (its replica too) agrees it
      // owns the slot: its replica takes over.
      await cluster.waitStable();
      const before = resubscribed;
      await cluster.node(target.port).kill('SIGKILL');
      const killedAt = performance.now();
      const afterKill = await firstAfterMap(got, topologyAt, killedAt, 30_000);
      assert.ok(resubscribed > before, 'onResubscribe called after the failover');
      t.diagnostic(`master killed: first message ${Math.round(afterKill.fromMap)} ms after the map named the promoted replica ` +
        `(${Math.round(afterKill.message.at - killedAt)} ms after the kill)`);
      const sent = await load.stop();
      assert.ok(sent > 0);
    } finally {
      if (client) await client.quit().catch(() => {});
      await cluster.stop();
    }
  });
});

// The first message after the first map change since `since`, and how long
// after that change it came.
async function firstAfterMap(got, topologyAt, since, ms = 20_000) {
  const limit = performance.now() + ms;
  for (;;) {
    const mapAt = topologyAt.find((at) => at > since);
    if (mapAt !== undefined) {
      const message = await firstAfter(got, mapAt, Math.max(0, limit - performance.now()));
      return { message, fromMap: message.at - mapAt };
    }
    if (performance.now() > limit) throw new Error('no map change seen');
    await sleep(10);
  }
}
