'use strict';
// Sorted-set updates and point reads: the zadd shapes (and the removal
// case), increments, removal and scores, with the commands seen through
// MONITOR.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { needsServer, uniqueKey } = env;

// ZADD key [NX|XX] s1 m1 s2 m2 ... -> [[m1, s1], ...] sorted by member
function sentScores(args, from) {
  const pairs = [];
  for (let i = from; i < args.length; i += 2) pairs.push([args[i + 1], args[i]]);
  return pairs.sort(([a], [b]) => (a < b ? -1 : 1));
}

describe('sorted sets', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));

  describe('zadd shapes on the wire', () => {
    // [label, members, score, sent [member, score] pairs (sorted), resolved on a new key]
    const cases = [
      ['one member and a score', 'm', 1.5, [['m', '1.5']], 1],
      ['a negative infinite score', 'b', -Infinity, [['b', '-inf']], 1],
      ['a member map', { a: 1, b: 2 }, undefined, [['a', '1'], ['b', '2']], 2],
      ['a member map with undefined and null scores', { a: 1, b: undefined, c: null }, null, [['a', '1']], 1],
      ['a scored list', [['a', 1], [Buffer.from('b'), 2.25]], undefined, [['a', '1'], ['b', '2.25']], 2],
      ['an array of numbers, read as a member map', [5, 7], undefined, [['0', '5'], ['1', '7']], 2],
      ['an infinite score', 'top', Infinity, [['top', 'inf']], 1],
      // Scores go out as their shortest digits, written without an exponent.
      ['a score of 1e300', 'big', 1e300, [['big', `1${'0'.repeat(300)}`]], 1],
      ['a score of 2^63', 'p63', 2 ** 63, [['p63', '9223372036854776000']], 1],
      ['a score of 5e-324', 'tiny', 5e-324, [['tiny', `0.${'0'.repeat(323)}5`]], 1],
      ['a score of -0', 'nz', -0, [['nz', '-0']], 1],
      // A Buffer's inherited methods keep it from reading as a member map.
      ['a Buffer member and a score', Buffer.from('buf'), 3, [['buf', '3']], 1],
    ];
    for (const [label, members, score, pairs, added] of cases) {
      test(`zadd with ${label}`, async () => {
        const key = uniqueKey('zadd');
        assert.equal(await client.zadd(key, members, score), added);
        const sent = await monitor.withKey(key);
        assert.deepEqual(sent.slice(0, 2), ['ZADD', key]);
        assert.deepEqual(sentScores(sent, 2), pairs);
      });
    }

    test('a scored list keeps its order and its repeats', async () => {
      const key = uniqueKey('order');
      assert.equal(await client.zadd(key, [['b', 2], ['a', 1], ['b', 3]]), 2);
      assert.deepEqual(await monitor.withKey(key), ['ZADD', key, '2', 'b', '1', 'a', '3', 'b']);
      assert.equal(await client.zscore(key, 'b'), 3);
    });

    test('NX and XX come right after the key; the count is of new members only', async () => {
      const key = uniqueKey('cond');
      await client.zadd(key, 'old', 1);
      // [method, member, score, resolved, score of member afterwards]
      const steps = [
        ['zaddNx', 'old', 5, 0, 1],
        ['zaddNx', 'new', 2, 1, 2],
        ['zaddXx', 'old', 7, 0, 7],
        ['zaddXx', 'absent', 3, 0, null],
      ];
      for (const [method, member, score, resolved, after] of steps) {
        assert.equal(await client[method](key, member, score), resolved, `${method} ${member}`);
        assert.equal(await client.zscore(key, member), after);
      }
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'ZADD' && args[1] === key).map((args) => args.slice(2));
      assert.deepEqual(sent, [['1', 'old'], ['NX', '5', 'old'], ['NX', '2', 'new'], ['XX', '7', 'old'], ['XX', '3', 'absent']]);
      await client.zaddNx(key, { m: 1 });
      assert.deepEqual((await monitor.next((args) => args[1] === key && args.includes('m'))).slice(0, 3), ['ZADD', key, 'NX']);
    });

    test('one member without a score sends ZREM, whatever the condition', async () => {
      const key = uniqueKey('zrem-case');
      await client.zadd(key, { a: 1, b: 2, c: 3 });
      // [method, member, score, resolved]
      for (const [method, member, score, resolved] of [['zadd', 'a', undefined, 1], ['zaddNx', 'b', null, 1], ['zaddXx', 'c', undefined, 1], ['zadd', 'a', null, 0]]) {
        assert.equal(await client[method](key, member, score), resolved);
      }
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'ZREM' && args[1] === key);
      assert.deepEqual(sent, [['ZREM', key, 'a'], ['ZREM', key, 'b'], ['ZREM', key, 'c'], ['ZREM', key, 'a']]);
    });

    test('a score with many members rejects with InvalidArg and sends nothing', async () => {
      const key = uniqueKey('refused');
      for (const method of ['zadd', 'zaddNx', 'zaddXx']) {
        for (const members of [{ a: 1 }, [['a', 1]], [], new Uint8Array([1])]) {
          await assert.rejects(Promise.resolve().then(() => client[method](key, members, 2)), {
            code: 'InvalidArg',
            message: 'A score can only be given with a single member',
          });
        }
      }
      await client.zadd(key, 'after', 1);
      assert.deepEqual((await seenSoFar(monitor, client)).filter((args) => args[1] === key), [['ZADD', key, '1', 'after']]);
    });
  });

  describe('increments, removal and scores', () => {
    test('zincr and zincrby put the increment before the member', async () => {
      const key = uniqueKey('zincr');
      assert.equal(await client.zincr(key, 'm'), 1);
      assert.equal(await client.zincrby(key, 'm', -2.5), -1.5);
      assert.equal(await client.zincrby(key, 'm', 0.1), -1.4);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'ZINCRBY' && args[1] === key);
      assert.deepEqual(sent, [['ZINCRBY', key, '1', 'm'], ['ZINCRBY', key, '-2.5', 'm'], ['ZINCRBY', key, '0.1', 'm']]);
    });

    test('zrem sends every member and counts the removed ones', async () => {
      const key = uniqueKey('zrem');
      await client.zadd(key, { x: 1, y: 2 });
      assert.equal(await client.zrem(key, ['x', 'y', 'w']), 2);
      assert.deepEqual(await monitor.next((args) => args[0] === 'ZREM' && args[1] === key), ['ZREM', key, 'x', 'y', 'w']);
      assert.equal(await client.zrem(key, 'x'), 0);
      assert.throws(() => client.zrem(key, 5), { code: 'InvalidArg', message: 'Value is non of these types `Array<T>`, `Bin`, ' });
    });

    test('zscore: numbers, Infinity, and null for missing members and keys', async () => {
      const key = uniqueKey('zscore');
      await client.zadd(key, [['top', Infinity], ['low', -Infinity], ['half', 0.5]]);
      // [key, member, resolved]
      for (const [k, member, score] of [[key, 'top', Infinity], [key, 'low', -Infinity], [key, 'half', 0.5], [key, 'none', null], [uniqueKey('none'), 'm', null]]) {
        assert.equal(await client.zscore(k, member), score);
      }
    });

    test('scores written as their shortest digits read back as the same doubles', async () => {
      const key = uniqueKey('exact');
      const scores = [1e300, 2 ** 63, 2 ** 53 + 2, 0.1, Number.MAX_VALUE, 5e-324, 1e21, -1 / 3];
      await client.zadd(key, scores.map((score, i) => [`m${i}`, score]));
      for (const [i, score] of scores.entries()) assert.equal(await client.zscore(key, `m${i}`), score);
    });
  });

  describe('server refusals reject', () => {
    test('empty members, NaN scores and increments', async () => {
      const key = uniqueKey('bad');
      const calls = [
        () => client.zadd(key, []),
        () => client.zadd(key, {}),
        () => client.zrem(key, []),
        () => client.zadd(key, 'm', NaN),
        () => client.zincrby(key, 'm', NaN),
      ];
      for (const call of calls) await assert.rejects(call(), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
    });

    test('a key of another type rejects with WRONGTYPE', async () => {
      const key = uniqueKey('str');
      await rawCommand(env.port, 'SET', key, 'v');
      const calls = [['zadd', 'm', 1], ['zadd', 'm'], ['zaddNx', { m: 1 }], ['zincr', 'm'], ['zincrby', 'm', 2], ['zrem', ['m']], ['zscore', 'm']];
      for (const [method, ...args] of calls) {
        await assert.rejects(client[method](key, ...args), { code: 'GenericFailure', message: /^Invalid Argument: WRONGTYPE/ }, method);
      }
    });
  });
});

describe('sorted sets on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');
  test('a sorted set lands on the master that owns its slot', async () => {
    await onEveryMaster('zset', async (client, port, key) => {
      assert.equal(await client.zadd(key, { a: 1, b: 2 }), 2);
      assert.equal(await client.zincrby(key, 'a', 2.5), 3.5);
      assert.equal(String(await rawCommand(port, 'ZSCORE', key, 'a')), '3.5');
      assert.equal(await client.zscore(key, 'b'), 2);
      assert.equal(await client.zrem(key, ['b']), 1);
    });
  });
});
