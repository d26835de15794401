'use strict';
// Hashes: hset choosing between HSET and HDEL, hmset sending HSET, and the
// shapes of the results, with the commands seen through MONITOR.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { needsServer, uniqueKey } = env;

// HSET key f1 v1 f2 v2 ... -> [[f1, v1], [f2, v2]] sorted by field (the
// order of a map's fields on the wire is not promised).
function sentPairs(args) {
  const pairs = [];
  for (let i = 2; i < args.length; i += 2) pairs.push([args[i], args[i + 1]]);
  return pairs.sort(([a], [b]) => (a < b ? -1 : 1));
}

describe('hashes', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));

  describe('hset and hmset on the wire', () => {
    // [label, arguments after the key, command name, sorted field/value pairs]
    const cases = [
      ['field and value', ['f', 'v'], 'HSET', [['f', 'v']]],
      ['an object', [{ a: 1, b: 'x' }], 'HSET', [['a', '1'], ['b', 'x']]],
      ['an object and an ignored value', [{ a: 1, b: 'x' }, 'ignored'], 'HSET', [['a', '1'], ['b', 'x']]],
      ['an object with undefined and null properties', [{ a: undefined, b: 2, c: null }], 'HSET', [['b', '2']]],
      ['an array, read as an object', [['p', 'q']], 'HSET', [['0', 'p'], ['1', 'q']]],
      ['a Buffer field and a number value', [Buffer.from('f'), 1.5], 'HSET', [['f', '1.5']]],
    ];
    for (const [label, args, name, pairs] of cases) {
      test(`hset with ${label} sends ${name}`, async () => {
        const key = uniqueKey('hset');
        assert.equal(await client.hset(key, ...args), undefined);
        const sent = await monitor.withKey(key);
        assert.deepEqual([sent[0], sent[1]], [name, key]);
        assert.deepEqual(sentPairs(sent), pairs);
      });
    }

    test('hset with a field and no value (or null) sends HDEL and resolves undefined', async () => {
      const key = uniqueKey('hdel');
      await client.hset(key, { f: 'v', g: 'w' });
      assert.equal(await client.hset(key, 'f'), undefined);
      assert.equal(await client.hset(key, 'g', null), undefined);
      assert.equal(await client.hset(key, 'never'), undefined);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'HDEL' && args[1] === key);
      assert.deepEqual(sent, [['HDEL', key, 'f'], ['HDEL', key, 'g'], ['HDEL', key, 'never']]);
      assert.equal(await client.exist(key), 0);
    });

    test('hmset sends HSET, not HMSET; of equal fields the last pair wins', async () => {
      const key = uniqueKey('hmset');
      assert.equal(await client.hmset(key, [['a', 1], ['b', 'x', 'ignored'], ['a', 2]]), undefined);
      const sent = await monitor.withKey(key);
      assert.equal(sent[0], 'HSET');
      assert.deepEqual(sentPairs(sent), [['a', '2'], ['b', 'x']]);
      assert.deepEqual(await client.hmget(key, ['a', 'b']), ['2', 'x']);
    });

    test('hincr and hincrby send HINCRBY with the increment as decimal text', async () => {
      const key = uniqueKey('incr');
      // [method, arguments after key and field, resolved, sent increment]
      const steps = [
        ['hincr', [], 1, '1'],
        ['hincrby', [10.9], 11, '10'],
        ['hincrby', [-3], 8, '-3'],
        ['hincr', [], 9, '1'],
      ];
      for (const [method, rest, value] of steps) assert.equal(await client[method](key, 'n', ...rest), value);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[1] === key).map((args) => args.slice(3));
      assert.deepEqual(sent, steps.map(([, , , increment]) => [increment]));
      assert.equal((await seenSoFar(monitor, client)).find((args) => args[1] === key)[0], 'HINCRBY');
    });
  });

  describe('results', () => {
    test('text and bytes readings of present, empty and missing fields', async () => {
      const key = uniqueKey('read');
      await client.hset(key, { a: 'va', empty: '' });
      assert.equal(await client.hget(key, 'a'), 'va');
      assert.equal(await client.hget(key, 'empty'), '');
      assert.equal(await client.hget(key, 'missing'), null);
      assert.equal(await client.hget(uniqueKey('none'), 'a'), null);
      assert.deepEqual(Buffer.from(await client.hgetB(key, 'a')), Buffer.from('va'));
      const empty = await client.hgetB(key, 'empty');
      assert.ok(empty instanceof Uint8Array && empty.length === 0);
      assert.equal(await client.hgetB(key, 'missing'), undefined);
      assert.deepEqual(await client.hmget(key, ['a', 'missing', 'a']), ['va', null, 'va']);
      const bytes = await client.hmgetB(key, ['missing', 'a']);
      assert.equal(bytes[0], undefined);
      assert.deepEqual(Buffer.from(bytes[1]), Buffer.from('va'));
      assert.deepEqual((await seenSoFar(monitor, client)).find((args) => args[0] === 'HMGET' && args[1] === key), ['HMGET', key, 'a', 'missing', 'a']);
    });

    test('raw bytes stored through Buffers: hgetB has them, hget rejects', async () => {
      const key = uniqueKey('raw');
      await client.hset(key, Buffer.from('f'), Buffer.from([0x00, 0xff]));
      assert.deepEqual([...(await client.hgetB(key, 'f'))], [0x00, 0xff]);
      for (const call of [() => client.hget(key, 'f'), () => client.hmget(key, ['f'])]) {
        await assert.rejects(call(), { code: 'GenericFailure', message: 'Parse Error: Could not convert to string.' });
      }
    });

    test('a number as field names the field by its decimal text', async () => {
      const key = uniqueKey('numeric');
      await client.hset(key, '5', 'five');
      assert.equal(await client.hget(key, 5), 'five');
      assert.equal(await client.hexist(key, 5), true);
    });

    test('hexist resolves booleans and hdel counts', async () => {
      const key = uniqueKey('exist');
      await client.hset(key, 'f', 'v');
      assert.equal(await client.hexist(key, 'f'), true);
      assert.equal(await client.hexist(key, 'g'), false);
      assert.equal(await client.hdel(key, 'f'), 1);
      assert.equal(await client.hdel(key, 'f'), 0);
    });
  });

  describe('server refusals reject', () => {
    test('empty field lists, empty objects and all-null objects', async () => {
      const key = uniqueKey('empty');
      const calls = [
        () => client.hmget(key, []),
        () => client.hmgetB(key, []),
        () => client.hmset(key, []),
        () => client.hset(key, {}),
        () => client.hset(key, { a: null, b: undefined }),
      ];
      for (const call of calls) {
        await assert.rejects(call(), { code: 'GenericFailure', message: /^Unknown Error: ERR wrong number of arguments/ });
      }
    });

    test('increments of a field that is not an integer', async () => {
      const key = uniqueKey('notint');
      await client.hset(key, 'f', 'abc');
      for (const call of [() => client.hincr(key, 'f'), () => client.hincrby(key, 'f', 2)]) {
        await assert.rejects(call(), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
      }
    });

    test('every method on a key of another type rejects with WRONGTYPE', async () => {
      const key = uniqueKey('list');
      await rawCommand(env.port, 'RPUSH', key, 'x');
      const calls = [
        ['hget', 'f'], ['hgetB', 'f'], ['hexist', 'f'], ['hdel', 'f'], ['hincr', 'f'], ['hincrby', 'f', 1],
        ['hmget', ['f']], ['hmgetB', ['f']], ['hmset', [['f', 'v']]], ['hset', 'f', 'v'], ['hset', { f: 'v' }], ['hset', 'f'],
      ];
      for (const [method, ...args] of calls) {
        await assert.rejects(client[method](key, ...args), { code: 'GenericFailure', message: /^Invalid Argument: WRONGTYPE/ }, method);
      }
    });
  });
});

describe('hashes on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');
  test('a hash lands on the master that owns its slot', async () => {
    await onEveryMaster('hash', async (client, port, key) => {
      await client.hset(key, { f: 'v' });
      await client.hmset(key, [['g', 'w']]);
      assert.deepEqual((await rawCommand(port, 'HMGET', key, 'f', 'g')).map(String), ['v', 'w']);
      assert.equal(await client.hincr(key, 'n'), 1);
      assert.deepEqual(await client.hmget(key, ['f', 'n']), ['v', '1']);
      await client.hset(key, 'f');
      assert.equal(await client.hexist(key, 'f'), false);
    });
  });
});
