'use strict';
// Lists of byte strings: small strings of one reply share one ArrayBuffer,
// large ones keep their own; every element must still read as its own bytes.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

const text = (bytes) => (bytes === undefined ? undefined : Buffer.from(bytes).toString('latin1'));

describe('lists of byte strings', needsServer, () => {
  let client;
  before(async () => {
    client = await conn(standalone());
  });
  after(async () => {
    await client?.quit();
  });

  test('small, empty, large and missing values each keep their own bytes', async () => {
    const key = uniqueKey('byte-lists');
    const values = { a: 'x', b: '', c: 'L'.repeat(5000), d: 'yz', e: '\u00ff\u0000\u0001' };
    await client.hmset(key,
      Object.entries(values).map(([field, value]) => [field, Buffer.from(value, 'latin1')]));
    const fields = ['a', 'b', 'missing', 'c', 'd', 'e'];
    const got = await client.hmgetB(key, fields);
    assert.deepEqual(got.map(text), ['x', '', undefined, values.c, 'yz', values.e]);
    for (const item of got.filter(Boolean)) assert.ok(item instanceof Uint8Array);
    // Writing into one element never shows through another.
    got[0][0] = 0x51;
    assert.deepEqual(got.map(text), ['Q', '', undefined, values.c, 'yz', values.e]);
  });

  test('scored members: each member its own view, scores in order', async () => {
    const key = uniqueKey('byte-lists-z');
    const members = Array.from({ length: 50 }, (_, i) => `member:${i}`);
    await client.zadd(key, Object.fromEntries(members.map((member, i) => [member, i])));
    const pairs = await client.zrangebyscoreWithscore(key, { min: 0, max: 100 });
    assert.deepEqual(pairs.map(([member, score]) => [text(member), score]),
      members.map((member, i) => [member, i]));
    const plain = await client.zrangebyscore(key, { min: 10, max: 12 });
    assert.deepEqual(plain.map(text), members.slice(10, 13));
  });

  test('long lists, built in one call or element by element, arrive whole and in order', async () => {
    const key = uniqueKey('byte-lists-long');
    const members = Array.from({ length: 2500 }, (_, i) => `m:${String(i).padStart(5, '0')}`);
    await client.zadd(key, Object.fromEntries(members.map((member, i) => [member, i])));
    // Scored lists of 2,000 and 2,500 members fall on either side of what one call builds.
    for (const count of [1, 2000, 2500]) {
      const pairs = await client.zrangebyscoreWithscore(key, { min: 0, max: count - 1 });
      assert.equal(pairs.length, count);
      assert.deepEqual(pairs.map(([member, score]) => [text(member), score]),
        members.slice(0, count).map((member, i) => [member, i]));
    }
    const { push } = Array.prototype;
    Array.prototype.push = () => { throw new Error('replaced'); };
    try {
      const plain = await client.zrangebyscore(key, { min: 0, max: 2 });
      assert.equal(plain.length, 3);
    } finally {
      Array.prototype.push = push;
    }
  });
});
