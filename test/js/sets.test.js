'use strict';
// Sets: the commands on the wire and the shapes of the results.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { needsServer, uniqueKey } = env;

const BINS_UNION = 'Value is non of these types `Array<T>`, `Bin`, ';
const members = (list) => list.map((bytes) => Buffer.from(bytes).toString()).sort();

describe('sets', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));

  test('sadd sends every member once per occurrence and resolves how many were new', async () => {
    const key = uniqueKey('sadd');
    assert.equal(await client.sadd(key, ['a', 'b', 'a']), 2);
    assert.deepEqual(await monitor.withKey(key), ['SADD', key, 'a', 'b', 'a']);
    // [single members, resolved]
    for (const [given, added] of [['c', 1], ['c', 0], [Buffer.from('d'), 1], [[5, 'a'], 1]]) {
      assert.equal(await client.sadd(key, given), added);
    }
    assert.deepEqual(members(await client.smembers(key)), ['5', 'a', 'b', 'c', 'd']);
  });

  test('a single number as members throws and sends nothing', async () => {
    const key = uniqueKey('number');
    for (const method of ['sadd', 'smismember']) {
      assert.throws(() => client[method](key, 5), { code: 'InvalidArg', message: BINS_UNION });
    }
    await client.sadd(key, 'after');
    assert.deepEqual(await monitor.withKey(key), ['SADD', key, 'after']);
  });

  test('smembers: Uint8Arrays even for text, an empty array for a missing key', async () => {
    const key = uniqueKey('members');
    assert.deepEqual(await client.smembers(key), []);
    await client.sadd(key, ['text', Buffer.from([0xff, 0x00])]);
    const found = await client.smembers(key);
    for (const member of found) {
      assert.equal(Object.getPrototypeOf(member), Uint8Array.prototype);
    }
    assert.deepEqual(found.map((m) => Buffer.from(m).toString('hex')).sort(), ['74657874', 'ff00']);
  });

  test('smismember follows the shape of its members argument', async () => {
    const key = uniqueKey('mis');
    await client.sadd(key, ['a', '7']);
    // [members, resolved]
    const cases = [
      [['a', 'z'], [true, false]],
      [['a'], [true]],
      ['a', true],
      ['z', false],
      [Buffer.from('a'), true],
      [[7, 'a', 'a'], [true, true, true]],
    ];
    for (const [given, expected] of cases) {
      assert.deepEqual(await client.smismember(key, given), expected, JSON.stringify(given));
    }
    assert.deepEqual(await client.smismember(uniqueKey('missing'), ['a']), [false]);
    assert.deepEqual((await seenSoFar(monitor, client)).find((args) => args[0] === 'SMISMEMBER' && args[1] === key && args.length === 5), ['SMISMEMBER', key, '7', 'a', 'a']);
  });

  test('empty member arrays and other types reject with the server error', async () => {
    const key = uniqueKey('empty');
    for (const method of ['sadd', 'smismember']) {
      await assert.rejects(client[method](key, []), { code: 'GenericFailure', message: /^Unknown Error: ERR wrong number of arguments/ });
    }
    const text = uniqueKey('string');
    await rawCommand(env.port, 'SET', text, 'v');
    for (const [method, args] of [['sadd', [text, 'm']], ['smembers', [text]], ['smismember', [text, ['m']]]]) {
      await assert.rejects(client[method](...args), { code: 'GenericFailure', message: /^Invalid Argument: WRONGTYPE/ });
    }
  });
});

describe('sets on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');
  test('a set lands on the master that owns its slot', async () => {
    await onEveryMaster('set', async (client, port, key) => {
      assert.equal(await client.sadd(key, ['a', 'b']), 2);
      assert.deepEqual((await rawCommand(port, 'SMEMBERS', key)).map(String).sort(), ['a', 'b']);
      assert.deepEqual(members(await client.smembers(key)), ['a', 'b']);
      assert.deepEqual(await client.smismember(key, ['b', 'c']), [true, false]);
    });
  });
});
