'use strict';
// A three-master cluster that speaks TLS only, the bus too: discovery finds
// the TLS ports, commands of each result form reach their nodes, and a
// redirection after a slot moved lands on the TLS port it names.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { makePki, startTlsCluster, cli } = require('../../support/tls');

const { conn, Server } = env.addon;
const { uniqueKey } = env;

// CLUSTER NODES as { id, port, slots: [[from, to], ...] } per master.
function parseNodes(text) {
  return text.trim().split('\n').map((line) => {
    const [id, address, , , , , , , ...slots] = line.trim().split(' ');
    const port = Number(address.split('@')[0].split(':').pop());
    return {
      id,
      port,
      slots: slots.filter((range) => !range.startsWith('[')).map((range) => {
        const [from, to = from] = range.split('-').map(Number);
        return [from, to];
      }),
    };
  });
}

describe('TLS cluster', { timeout: 90_000 }, () => {
  let pki;
  let cluster;

  before(async () => {
    pki = await makePki();
    cluster = await startTlsCluster(pki);
  });

  after(async () => {
    await cluster?.stop();
    pki?.remove();
  });

  const connect = (protocol) => conn(
    Server.cluster(cluster.ports.map((port) => ['127.0.0.1', port])),
    undefined, undefined, undefined, protocol, { tls: { ca: pki.ca } },
  );

  for (const protocol of [2, 3]) {
    test(`commands of each result form reach every master (RESP${protocol})`, async () => {
      const client = await connect(protocol);
      // Keys spread over the slots, so every master serves some.
      const keys = Array.from({ length: 30 }, (_, i) => uniqueKey(`tlsc${i}`));
      await Promise.all(keys.map((key) => client.set(key, key)));
      assert.deepEqual(await Promise.all(keys.map((key) => client.get(key))), keys);
      assert.deepEqual(Buffer.from(await client.getB(keys[0])).toString(), keys[0]);
      assert.equal(await client.exist(keys[1]), 1);
      assert.equal(await client.expire(keys[2], 100), true);
      assert.equal(await client.hincrby(`${keys[3]}:h`, 'f', 2), 2);
      assert.deepEqual(await client.hmget(`${keys[3]}:h`, ['f', 'g']), ['2', null]);
      assert.equal(await client.zincrby(`${keys[4]}:z`, 'm', 0.5), 0.5);
      assert.deepEqual(await client.zrangebyscoreWithscore(`${keys[4]}:z`), [[new Uint8Array(Buffer.from('m')), 0.5]]);
      assert.equal(await client.sadd(`${keys[5]}:s`, ['a', 'b']), 2);
      assert.deepEqual(await client.smismember(`${keys[5]}:s`, ['a', 'c']), [true, false]);
      await client.xaddLi(`${keys[6]}:x`, [[['f', 'v']]]);
      assert.equal((await client.xnext('g', 'c', 1, null, false, `${keys[6]}:x`)).length, 1);
      await client.quit();
    });
  }

  test('a slot moved to another master is followed to its TLS port', async () => {
    const client = await connect(3);
    const nodes = parseNodes(await cli(pki, cluster.ports[0], ['CLUSTER', 'NODES']));
    // An empty slot of one master, given to another behind the client's back.
    const key = uniqueKey('moved');
    const slot = Number((await cli(pki, cluster.ports[0], ['CLUSTER', 'KEYSLOT', key])).trim());
    const owner = nodes.find((node) => node.slots.some(([from, to]) => slot >= from && slot <= to));
    const target = nodes.find((node) => node !== owner);
    assert.equal(await client.get(key), null);
    // The new owner first, with the newest epoch, then the others: a node
    // that hears the old owner's gossip with a newer epoch gives the slot
    // back, and two nodes that disagree send a call between them until its
    // redirections run out. The client is asked once every node agrees.
    const order = [target.port, owner.port, ...cluster.ports.filter((p) => p !== target.port && p !== owner.port)];
    for (const port of order) {
      await cli(pki, port, ['CLUSTER', 'SETSLOT', String(slot), 'NODE', target.id]);
      if (port === target.port) await cli(pki, port, ['CLUSTER', 'BUMPEPOCH']);
    }
    const ownerSeenBy = async (port) => parseNodes(await cli(pki, port, ['CLUSTER', 'NODES']))
      .find((node) => node.slots.some(([from, to]) => slot >= from && slot <= to))?.id;
    assert.ok(await env.eventually(async () => {
      const seen = await Promise.all(cluster.ports.map(ownerSeenBy));
      return seen.every((id) => id === target.id);
    }, 400), 'every node names the new owner');
    await client.set(key, 'moved');
    assert.equal(await client.get(key), 'moved');
    assert.equal((await cli(pki, target.port, ['GET', key])).trim(), 'moved');
    await client.quit();
  });
});
