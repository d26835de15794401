'use strict';
// The scan iterators of kesta/extra: SCAN over every master of the cluster
// and over one server, MATCH and TYPE, a loop left early asking nothing
// more, and HSCAN, SSCAN and ZSCAN over keys past their compact encodings.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { Monitor } = require('../helpers/monitor');
const { keysPerMaster, clusterClient } = require('../fixtures/cluster');
const { command, scan, scanB, hscan, hscanB, sscan, sscanB, zscan, zscanB } = require('../../../extra.js');

async function all(iterable) {
  const items = [];
  for await (const item of iterable) items.push(item);
  return items;
}

// Writes `count` keys `${prefix}:${i}` in bounded rounds of concurrent SETs.
async function writeKeys(client, prefix, count) {
  for (let from = 0; from < count; from += 1000) {
    const round = [];
    for (let i = from; i < Math.min(count, from + 1000); i += 1) round.push(client.set(`${prefix}:${i}`, String(i)));
    await Promise.all(round);
  }
}

const text = (bytes) => Buffer.from(bytes).toString('utf8');

describe('scan over a cluster', env.needsCluster, () => {
  const KEYS = 10_000;
  const prefix = env.uniqueKey('scan');
  let client;
  before(async () => {
    client = await clusterClient(3);
    await writeKeys(client, prefix, KEYS);
    for (let i = 0; i < 30; i += 1) await command(client, 'HSET', `${prefix}:h${i}`, 'f', i);
  });
  after(() => client.quit());

  test('every key of every master once, as text and as bytes, on RESP2 and RESP3', async () => {
    const other = await clusterClient(2);
    try {
      for (const [c, iterate, convert] of [[client, scan, String], [other, scanB, text]]) {
        const keys = (await all(iterate(c, { match: `${prefix}:*`, count: 100 }))).map(convert);
        const unique = new Set(keys);
        assert.equal(keys.length, KEYS + 30, 'no key twice');
        assert.equal(unique.size, KEYS + 30);
        for (const i of [0, 4321, KEYS - 1]) assert.ok(unique.has(`${prefix}:${i}`));
      }
      const [first] = await all(scanB(client, { match: `${prefix}:1234` }));
      assert.ok(first instanceof Uint8Array && text(first) === `${prefix}:1234`);
    } finally {
      await other.quit();
    }
  });

  test('type keeps the keys of one type; a match no key fits yields nothing', async () => {
    const hashes = await all(scan(client, { match: `${prefix}:*`, type: 'hash', count: 500 }));
    assert.deepEqual(hashes.sort(), Array.from({ length: 30 }, (_, i) => `${prefix}:h${i}`).sort());
    assert.deepEqual(await all(scan(client, { match: `${prefix}:none:*`, count: 1000 })), []);
  });

  test('leaving the loop early asks no master anything more', async () => {
    const monitors = new Map();
    for (const port of env.clusterPorts) monitors.set(port, await Monitor.open(port));
    const match = `${prefix}:*`;
    const scans = () => [...monitors.values()].reduce(
      (sum, m) => sum + m.seen.filter((args) => args[0].toUpperCase() === 'SCAN' && args.includes(match)).length, 0);
    // A write on each master, seen by its MONITOR, brings every count up to date.
    const settle = async () => {
      for (const [port, key] of await keysPerMaster('settle')) {
        await command(client, 'SET', key, 1);
        await monitors.get(port).withKey(key);
      }
    };
    try {
      let seen = 0;
      for await (const key of scan(client, { match, count: 10 })) {
        assert.ok(key.startsWith(prefix));
        seen += 1;
        if (seen === 5) break;
      }
      // Answers still in flight when the loop stopped come in before DBSIZE's.
      await command(client, 'DBSIZE');
      await settle();
      const asked = scans();
      // A page and the one asked ahead for each master, and the pages that
      // matched nothing of a master whose keys are mostly other tests'; the
      // whole walk at COUNT 10 takes over a thousand.
      assert.ok(asked >= 1 && asked <= 100, `${asked} SCANs`);
      await new Promise((resolve) => setTimeout(resolve, 20));
      await settle();
      assert.equal(scans(), asked);
    } finally {
      for (const m of monitors.values()) m.close();
    }
  });
});

describe('scan iterators on one server', env.needsServer, () => {
  let client;
  const prefix = env.uniqueKey('scan1');
  before(async () => {
    client = await env.addon.conn(env.standalone());
  });
  after(() => client.quit());

  test('scan with match and type, followed to cursor 0', async () => {
    await writeKeys(client, `${prefix}:s`, 500);
    await command(client, 'SADD', `${prefix}:set`, 'a');
    const keys = await all(scan(client, { match: `${prefix}:*`, count: 50 }));
    assert.equal(new Set(keys).size, 501);
    assert.deepEqual(await all(scan(client, { match: `${prefix}:*`, type: 'set' })), [`${prefix}:set`]);
    // next() called again before the last one settled: each key once, in turn, then done.
    const iterator = scan(client, { match: `${prefix}:*`, count: 50 });
    const steps = await Promise.all(Array.from({ length: 520 }, () => iterator.next()));
    assert.equal(new Set(steps.filter((step) => !step.done).map((step) => step.value)).size, 501);
    assert.ok(steps.slice(501).every((step) => step.done && step.value === undefined));
  });

  test('hscan: every [field, value] of a hash past its listpack, bytes kept by hscanB', async () => {
    const key = `${prefix}:hash`;
    const fields = [];
    for (let i = 0; i < 300; i += 1) fields.push(`f${i}`, `v${i}`);
    await command(client, 'HSET', key, ...fields, Buffer.from([0xff, 0x00]), Buffer.from([0xfe]));
    const pairs = await all(hscan(client, key, { count: 20 }));
    assert.equal(pairs.length, 301);
    const map = new Map(pairs);
    assert.equal(map.get('f123'), 'v123');
    assert.equal(map.get('\ufffd\u0000'), '\ufffd', 'text for bytes that are not UTF-8');
    const matched = (await all(hscan(client, key, { match: 'f29*' }))).sort();
    const expected = ['f29', ...Array.from({ length: 10 }, (_, i) => `f29${i}`)].map((f) => [f, `v${f.slice(1)}`]);
    assert.deepEqual(matched, expected.sort());
    const binary = (await all(hscanB(client, key, { count: 1000 }))).find(([field]) => field[0] === 0xff);
    assert.deepEqual(binary.map((b) => [...b]), [[0xff, 0x00], [0xfe]]);
  });

  test('sscan and zscan: members and scores (infinities as zscore gives them), small and large', async () => {
    for (const size of [3, 400]) {
      const set = `${prefix}:set${size}`;
      const zset = `${prefix}:zset${size}`;
      const members = Array.from({ length: size }, (_, i) => `m${i}`);
      await command(client, 'SADD', set, ...members);
      await command(client, 'ZADD', zset, ...members.flatMap((m, i) => [i === 0 ? '-inf' : i === 1 ? 'inf' : i / 4, m]));
      assert.deepEqual((await all(sscan(client, set, { count: 25 }))).sort(), [...members].sort());
      const scored = new Map(await all(zscan(client, zset, { count: 25 })));
      assert.equal(scored.size, size);
      assert.equal(scored.get('m0'), -Infinity);
      assert.equal(scored.get('m1'), Infinity);
      assert.equal(scored.get('m2'), 0.5);
      assert.equal(scored.get('m2'), await client.zscore(zset, 'm2'));
      const [[member, score]] = await all(zscanB(client, zset, { match: 'm2' }));
      assert.ok(member instanceof Uint8Array && text(member) === 'm2' && score === 0.5);
      const [bytes] = await all(sscanB(client, set, { match: 'm1' }));
      assert.equal(text(bytes), 'm1');
    }
  });

  test('a key of another type rejects at the first step; bad arguments throw at once', async () => {
    await client.set(`${prefix}:str`, 'x');
    await assert.rejects(all(hscan(client, `${prefix}:str`)), /WRONGTYPE/);
    const refusals = [
      [() => scan(client, { count: 0 }), /options\.count must be a positive integer/],
      [() => scan(client, { match: 5 }), /options\.match must be a string or a Uint8Array/],
      [() => scan(client, { type: '' }), /options\.type/],
      [() => scan(client, { cursor: 1 }), /unknown option "cursor"/],
      [() => scan(client, 'x'), /options must be an object/],
      [() => hscan(client, `${prefix}:h`, { type: 'hash' }), /unknown option "type"/],
      [() => zscan(client, 7), /argument 2 must be the key/],
      [() => sscan({}, 'k'), /argument 1 must be a Kesta object/],
      [() => scan(undefined), /argument 1 must be a Kesta object/],
    ];
    for (const [call, message] of refusals) {
      assert.throws(call, (e) => e.code === 'InvalidArg' && message.test(e.message), String(message));
    }
  });
});
