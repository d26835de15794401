'use strict';
// Every entry point fed a list of a million items (commands, arguments,
// reply elements): each settles, none recurses per item.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { clusterClient } = require('../fixtures/cluster');
const { command, commandB, transaction } = require('../../../extra.js');

const MILLION = 1_000_000;
const words = (prefix) => Array.from({ length: MILLION }, (_, i) => `${prefix}${i}`);

describe('a million items through each entry point', env.needsServer, () => {
  let c;
  before(async () => {
    c = await env.addon.conn(env.standalone());
  });
  after(() => c.quit());

  test('a transaction of a million INCRs', async () => {
    const k = env.uniqueKey('incrs');
    const replies = await transaction(c, Array.from({ length: MILLION }, () => ['INCR', k]));
    assert.equal(replies.length, MILLION);
    assert.equal(replies[MILLION - 1], MILLION);
    await c.del(k);
  });

  test('command and commandB take the whole command as one array', async () => {
    const k = env.uniqueKey('array-form');
    assert.equal(await command(c, ['RPUSH', k, ...words('v')]), MILLION);
    const list = await command(c, ['LRANGE', k, 0, -1]);
    assert.equal(list.length, MILLION);
    assert.equal(list[MILLION - 1], `v${MILLION - 1}`);
    assert.equal(await commandB(c, ['LPUSH', k, 'w']), MILLION + 1);
    await c.del(k);
  });

  test('the typed methods that take lists', async () => {
    const k = env.uniqueKey('typed');
    const members = words('m');
    assert.equal(await c.sadd(k, members), MILLION);
    assert.equal((await c.smembers(k)).length, MILLION);
    const found = await c.smismember(k, members);
    assert.equal(found.length, MILLION);
    assert.ok(found.every(Boolean));
    await c.del(k);

    const h = env.uniqueKey('hash');
    await c.hmset(h, members.map((m) => [m, 'x']));
    const values = await c.hmget(h, members);
    assert.equal(values.length, MILLION);
    assert.equal(values[MILLION - 1], 'x');

    const z = env.uniqueKey('zset');
    assert.equal(await c.zadd(z, members.map((m, i) => [m, i])), MILLION);
    assert.equal(await c.del([h, z, ...words(`${k}:`)]), 2);
  });
});

describe('a long transaction on a cluster', env.needsCluster, () => {
  test('100,000 INCRs of one slot', async () => {
    const c = await clusterClient(3);
    const k = `{${env.uniqueKey('incrs')}}`;
    const replies = await transaction(c, Array.from({ length: 100_000 }, () => ['INCR', k]));
    assert.equal(replies[replies.length - 1], 100_000);
    await c.del(k);
    await c.quit();
  });
});
