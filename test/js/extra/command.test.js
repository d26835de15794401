'use strict';
// command and commandB against one server, in RESP2 and RESP3: every reply
// form by its wire type, the arguments each kind becomes, and what is
// refused before anything is sent.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { command, commandB } = require('../../../extra.js');

const MAX = 2 ** 53 - 1;
const enc = (text) => new Uint8Array(Buffer.from(text));

// [label, setup commands, the call, RESP3 value, RESP2 value]
function replyCases(k) {
  return [
    ['double', [['ZADD', k, '1.5', 'm']], ['ZSCORE', k, 'm'], 1.5, '1.5'],
    ['double inf', [['ZADD', k, 'inf', 'm']], ['ZSCORE', k, 'm'], Infinity, 'inf'],
    ['double -inf', [['ZADD', k, '-inf', 'm']], ['ZSCORE', k, 'm'], -Infinity, '-inf'],
    ['big number', [], ['EVAL', "redis.setresp(3); return {big_number='123456789012345678901234567890'}", 0],
      123456789012345678901234567890n, '123456789012345678901234567890'],
    ['boolean true', [], ['EVAL', 'redis.setresp(3); return true', 0], true, 1],
    ['boolean false', [], ['EVAL', 'redis.setresp(3); return false', 0], false, 0],
    ['null', [], ['GET', k], null, null],
    ['map', [['HSET', k, 'a', '1', 'b', '2']], ['HGETALL', k],
      Object.assign(Object.create(null), { a: '1', b: '2' }), ['a', '1', 'b', '2']],
    ['set', [['SADD', k, 'x']], ['SMEMBERS', k], ['x'], ['x']],
    ['nested arrays', [], ['EVAL', "return {1, {'two', {3}}, {}}", 0], [1, ['two', [3]], []], [1, ['two', [3]], []]],
    ['integer at 2^53-1', [['SET', k, MAX - 1]], ['INCR', k], MAX, MAX],
    ['integer one past', [['SET', k, MAX]], ['INCR', k], BigInt(MAX) + 1n, BigInt(MAX) + 1n],
    ['integer at -(2^53-1)', [['SET', k, -MAX + 1]], ['DECR', k], -MAX, -MAX],
    ['integer one below', [['SET', k, -MAX]], ['DECR', k], -BigInt(MAX) - 1n, -BigInt(MAX) - 1n],
    ['simple string', [], ['PING'], 'PONG', 'PONG'],
  ];
}

for (const protocol of [2, 3]) {
  describe(`command replies (RESP${protocol})`, env.needsServer, () => {
    let client;
    before(async () => {
      client = await env.addon.conn(env.standalone(), undefined, undefined, undefined, protocol);
    });
    after(() => client.quit());

    test('every wire type converts as it is sent', async () => {
      const k = env.uniqueKey('forms');
      for (const [label, setup, call, resp3, resp2] of replyCases(k)) {
        for (const step of setup) await command(client, ...step);
        assert.deepEqual(await command(client, ...call), protocol === 3 ? resp3 : resp2, label);
        await command(client, 'DEL', k);
      }
    });

    test('maps have no prototype and keep "__proto__" as a key', async () => {
      if (protocol !== 3) return;
      const k = env.uniqueKey('proto');
      await command(client, 'HSET', k, '__proto__', 'x');
      const map = await command(client, 'HGETALL', k);
      assert.equal(Object.getPrototypeOf(map), null);
      assert.deepEqual(Object.keys(map), ['__proto__']);
    });

    test('an error element becomes an Error entry; an error reply rejects like the typed methods', async () => {
      const [one, failed, nested] = await command(client, 'EVAL', "return {1, redis.error_reply('WRONGTYPE no'), {redis.error_reply('ERR deep')}}", 0);
      assert.equal(one, 1);
      assert.ok(failed instanceof Error);
      const k = env.uniqueKey('wrongtype');
      await command(client, 'SADD', k, 'x');
      const typed = await client.get(k).catch((e) => e);
      const generic = await command(client, 'GET', k).catch((e) => e);
      assert.equal(generic.message, typed.message);
      assert.equal(generic.code, typed.code);
      assert.equal(failed.message, typed.message.replace(/WRONGTYPE.*/, 'WRONGTYPE no'));
      assert.ok(nested[0] instanceof Error && /ERR deep/.test(nested[0].message));
      await assert.rejects(command(client, 'NOSUCHCOMMAND', 'a'), /unknown command/);
    });

    test('strings that are not UTF-8, and commandB, give bytes; verbatim strings lose their prefix', async () => {
      const k = env.uniqueKey('bytes');
      await command(client, 'SET', k, Buffer.from([0xff, 0xfe, 0x41]));
      assert.deepEqual(await command(client, 'GET', k), new Uint8Array([0xff, 0xfe, 0x41]));
      await command(client, 'SET', k, 'é');
      assert.equal(await command(client, 'GET', k), 'é');
      assert.deepEqual(await commandB(client, 'GET', k), enc('é'));
      assert.deepEqual(await commandB(client, 'EVAL', "return {'a', {'b'}}", 0), [enc('a'), [enc('b')]]);
      const info = await commandB(client, 'CLIENT', 'INFO');
      assert.ok(info instanceof Uint8Array);
      assert.match(Buffer.from(info).toString(), /^id=/);
      assert.match(await command(client, 'CLIENT', 'INFO'), /^id=/);
    });

    test('long arguments between short calls, all in one write: each call reads its own reply', async () => {
      const k = env.uniqueKey('long');
      const long = crypto.randomBytes(3 << 20);
      const text = 'é'.repeat(200_000);
      const calls = [command(client, 'SET', `${k}:a`, 'short'), command(client, 'SET', k, long),
        command(client, 'GET', `${k}:a`), command(client, 'SET', `${k}:t`, text), command(client, 'STRLEN', k)];
      assert.deepEqual(await Promise.all(calls), ['OK', 'OK', 'short', 'OK', long.length]);
      assert.ok(Buffer.from(await commandB(client, 'GET', k)).equals(long));
      assert.equal(await command(client, 'GET', `${k}:t`), text);
      await command(client, 'DEL', k, `${k}:a`, `${k}:t`);
    });

    test('arguments: strings, numbers in shortest form, bigints, Buffers and Uint8Arrays', async () => {
      const k = env.uniqueKey('args');
      const cases = [['text', 'text'], [0.1, '0.1'], [1e21, '1000000000000000000000'], [-0, '-0'],
        [2 ** 64, '18446744073709552000'], [123456789012345678901234567890n, '123456789012345678901234567890'],
        [Buffer.from('buf'), 'buf'], [enc('u8'), 'u8'], ['', '']];
      for (const [arg, stored] of cases) {
        await command(client, 'SET', k, arg);
        assert.equal(await command(client, 'GET', k), stored, String(arg));
      }
    });
  });
}

describe('command refuses before sending', env.needsServer, () => {
  let client;
  before(async () => {
    client = await env.addon.conn(env.standalone());
  });
  after(() => client.quit());

  test('each argument type not taken, by position; a missing or empty name', () => {
    const bad = [[{}, 'Object'], [null, 'Null'], [undefined, 'Undefined'], [true, 'Boolean'], [[], 'Object'],
      [Symbol('s'), 'Symbol'], [() => 1, 'Function']];
    for (const [value, type] of bad) {
      assert.throws(() => command(client, 'SET', 'k', value), (e) => e.code === 'InvalidArg' &&
        e.message === `command: argument 4 must be a string, number, bigint, Uint8Array or Buffer; got ${type}`);
    }
    assert.throws(() => commandB(client, 'GET', new Date()), { code: 'InvalidArg', message: /commandB: argument 3 / });
    assert.throws(() => command(client), { code: 'InvalidArg', message: /name is missing/ });
    assert.throws(() => command(client, ''), { code: 'InvalidArg', message: /argument 2 \(the name\) must be a non-empty string/ });
    assert.throws(() => command(client, Buffer.from('GET'), 'k'), { code: 'InvalidArg', message: /argument 2 \(the name\)/ });
    assert.throws(() => command({}, 'PING'), { code: 'InvalidArg', message: 'command: argument 1 must be a Kesta object made by conn' });
    assert.throws(() => command(undefined, 'PING'), { code: 'InvalidArg' });
  });

  test('commands that would change the shared connection, each with what to use', () => {
    const refused = [
      [['SELECT', 1], /conn's arguments/], [['auth', 'x'], /conn's arguments/], [['HELLO', 3], /conn's arguments/],
      [['RESET'], /RESET .*login, database and protocol; use quit\(\) and conn/], [['QUIT'], /quit\(\)/],
      [['client', 'reply', 'off'], /CLIENT REPLY .*without a reply.*waits for its reply/],
      [['CLIENT', 'TRACKING', 'on'], /CLIENT TRACKING .*client-side caching is not offered/], [['READONLY'], /READONLY/],
      [['READWRITE'], /READWRITE/], [['ASKING'], /ASK redirections/], [['REPLCONF', 'ACK', '0'], /REPLCONF .*without a reply/],
      [['replconf', 'getack', '*'], /REPLCONF .*replica/], [['SCRIPT', 'DEBUG', 'YES'], /SCRIPT DEBUG .*connection of its own/],
      [['MONITOR'], /connection of its own/], [['SYNC'], /SYNC/], [['PSYNC', '?', -1], /PSYNC/],
      [['MULTI'], /transaction/], [['EXEC'], /transaction/], [['DISCARD'], /transaction/], [['WATCH', 'k'], /fcall/],
      [['UNWATCH'], /fcall/], [['SUBSCRIBE', 'c'], /subscribe/], [['PSUBSCRIBE', 'c*'], /subscribe/],
      [['SSUBSCRIBE', 'c'], /subscribe/], [['UNSUBSCRIBE'], /subscribe/], [['PUNSUBSCRIBE'], /subscribe/], [['SUNSUBSCRIBE'], /subscribe/],
    ];
    for (const [call, hint] of refused) {
      assert.throws(() => command(client, ...call), (e) => e.code === 'InvalidArg' && / is refused: /.test(e.message) && hint.test(e.message), call.join(' '));
    }
  });

  test('CLIENT with another subcommand is sent', async () => {
    assert.equal(typeof await command(client, 'CLIENT', 'ID'), 'number');
  });
});
