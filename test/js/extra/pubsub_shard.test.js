'use strict';
// Shard channels on a cluster: each subscribed at the master of its slot,
// and subscribed again at the new owner when the slot moves or its master
// fails over.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { keySlot } = require('../../support/cluster_topology');
const { subscribe, command } = require('../../../extra.js');

const { conn, Server } = env.addon;
const { collector } = require('../helpers/messages');

// Names whose slots differ, `count` of them.
function namesOnSlots(prefix, count) {
  const names = [];
  const slots = new Set();
  for (let i = 0; names.length < count; i += 1) {
    const name = `${prefix}:${i}`;
    if (slots.has(keySlot(name))) continue;
    slots.add(keySlot(name));
    names.push(name);
  }
  return names;
}

describe('shard channels on the cluster', env.needsCluster, () => {
  const seeds = () => env.clusterPorts.map((port) => [env.host, port]);
  for (const protocol of [2, 3]) {
    test(`RESP${protocol}: several slots over every master, text and bytes, add, remove and close`, async () => {
      const client = await conn(Server.cluster(seeds()), undefined, undefined, undefined, protocol);
      // SPUBLISH goes to the master of its channel's slot.
      const publisher = await conn(Server.cluster(seeds()));
      const spublish = (name, message) => command(publisher, 'SPUBLISH', name, message);
      try {
        const names = namesOnSlots(env.uniqueKey('shard'), 8);
        const got = collector();
        const both = collector();
        const subscription = await subscribe(client, { shardChannels: names.slice(0, 6), channels: [names[7]] }, got.listener);
        const second = await subscribe(client, { shardChannels: [names[0]] }, both.listener);
        for (const name of names.slice(0, 6)) await spublish(name, `to ${name}`);
        await spublish(names[0], Buffer.from([0xff, 0x00]));
        await command(publisher, 'PUBLISH', names[7], 'plain');
        await got.until(8);
        await both.until(2);
        const shard = got.messages.filter((m) => m.shard);
        assert.deepEqual(shard.slice(0, 6).map((m) => [m.channel, m.message]).sort(),
            names.slice(0, 6).map((name) => [name, `to ${name}`]).sort());
        assert.deepEqual(Buffer.from(shard[6].message), Buffer.from([0xff, 0x00]));
        assert.equal(got.messages.find((m) => !m.shard).message, 'plain');

        await subscription.add({ shardChannels: [names[6]] });
        await subscription.remove({ shardChannels: [names[1]] });
        assert.deepEqual(subscription.topics.shardChannels.sort(), [...names.slice(0, 1), ...names.slice(2, 7)].sort());
        await spublish(names[1], 'gone');
        await spublish(names[6], 'added');
        await got.until(9);
        assert.equal(got.messages[8].channel, names[6]);

        await subscription.close();
        await spublish(names[0], 'second only');
        await both.until(3);
        assert.equal(both.messages[2].message, 'second only');
        await second.close();
      } finally {
        await publisher.quit();
        await client.quit();
      }
    });
  }
});
