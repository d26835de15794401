'use strict';
// Keys and strings: the exact commands sent (seen through MONITOR) and the
// shapes of the results.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { rawCommand } = require('./helpers/resp');
const { seenSoFar } = require('./fixtures/monitor_sync');

const { needsServer, uniqueKey } = env;

describe('keys and strings', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));

  describe('commands on the wire', () => {
    test('setex sends SET k v EX seconds, truncating fractions', async () => {
      for (const [seconds, sent] of [[10, '10'], [2.9, '2'], [-0.5, '0']]) {
        const key = uniqueKey('setex');
        const pending = client.setex(key, 'v', seconds);
        if (sent === '0') await assert.rejects(pending, { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
        else assert.equal(await pending, undefined);
        assert.deepEqual(await monitor.withKey(key), ['SET', key, 'v', 'EX', sent]);
      }
    });

    test('set sends SET k v and nothing more', async () => {
      const key = uniqueKey('set');
      assert.equal(await client.set(key, 'v'), undefined);
      assert.deepEqual(await monitor.withKey(key), ['SET', key, 'v']);
    });

    const numbers = [
      [5, '5'],
      [1.5, '1.5'],
      [-2.5, '-2.5'],
      [0.1, '0.1'],
      [1e-7, '0.0000001'],
      [1e300, '9223372036854775807'],
      [-1e300, '-9223372036854775808'],
      [2 ** 63, '9223372036854775807'],
      [-0, '0'],
      [NaN, 'NaN'],
      [Infinity, 'inf'],
      [-Infinity, '-inf'],
      [123456789012, '123456789012'],
    ];
    for (const [value, sent] of numbers) {
      test(`the number ${Object.is(value, -0) ? '-0' : value} is sent as ${sent}`, async () => {
        const key = uniqueKey('number');
        await client.set(key, value);
        assert.deepEqual(await monitor.withKey(key), ['SET', key, sent]);
        assert.equal(await client.get(key), sent);
      });
    }

    test('a key given as 5, "5", a Buffer or a Uint8Array is the same key', async () => {
      const suffix = uniqueKey('same').replace(/\D/g, '').slice(0, 9) || '1';
      const number = Number(`7${suffix}`);
      const text = String(number);
      await client.set(number, 'one key');
      for (const key of [number, text, Buffer.from(text), new Uint8Array(Buffer.from(text))]) {
        assert.equal(await client.get(key), 'one key');
      }
      assert.equal(await client.del(Buffer.from(text)), 1);
      await monitor.next((args) => args[0] === 'DEL' && args[1] === text);
      const gets = monitor.seen.filter((args) => args[0] === 'GET' && args[1] === text);
      assert.deepEqual(gets, Array(4).fill(['GET', text]));
    });

    test('del and exist send every key once per occurrence, in one command', async () => {
      const a = uniqueKey('a');
      const b = uniqueKey('b');
      await client.set(a, '1');
      assert.equal(await client.exist([a, a, b]), 2);
      assert.deepEqual(await monitor.withKey(b), ['EXISTS', a, a, b]);
      assert.equal(await client.del([b, a, a]), 1);
      assert.deepEqual(await monitor.next((args) => args[0] === 'DEL' && args[1] === b), ['DEL', b, a, a]);
    });

    test('del with one string and with [string] send the same command', async () => {
      const key = uniqueKey('del');
      assert.equal(await client.del(key), 0);
      assert.equal(await client.del([key]), 0);
      const seen = (await seenSoFar(monitor, client)).filter((args) => args[1] === key);
      assert.deepEqual(seen, [['DEL', key], ['DEL', key]]);
    });

    test('del and exist with no keys reject and send nothing', async () => {
      for (const method of ['del', 'exist']) {
        await assert.rejects(client[method]([]), {
          code: 'GenericFailure',
          message: 'Invalid Argument: At least one key is required.',
        });
      }
      const marker = uniqueKey('marker');
      await client.set(marker, 'after');
      await monitor.withKey(marker);
      assert.equal(monitor.seen.some((args) => ['DEL', 'EXISTS'].includes(args[0]) && args.length === 1), false);
    });

    test('expire sends EXPIRE key seconds and resolves a boolean', async () => {
      const key = uniqueKey('expire');
      assert.equal(await client.expire(key, 10), false);
      await client.set(key, 'v');
      assert.equal(await client.expire(key, 100.7), true);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'EXPIRE' && args[1] === key);
      assert.deepEqual(sent, [['EXPIRE', key, '10'], ['EXPIRE', key, '100']]);
      const ttl = await rawCommand(env.port, 'TTL', key);
      assert.ok(ttl > 0 && ttl <= 100, String(ttl));
    });
  });

  describe('results', () => {
    test('a missing key: get resolves null, getB undefined', async () => {
      const key = uniqueKey('missing');
      assert.equal(await client.get(key), null);
      assert.equal(await client.getB(key), undefined);
    });

    test('getB resolves a Uint8Array that is not a Buffer', async () => {
      const key = uniqueKey('bytes');
      await client.set(key, 'héllo');
      const bytes = await client.getB(key);
      assert.equal(Object.getPrototypeOf(bytes), Uint8Array.prototype);
      assert.equal(Buffer.isBuffer(bytes), false);
      assert.deepEqual(Buffer.from(bytes), Buffer.from('héllo'));
      assert.equal(await client.get(key), 'héllo');
    });

    test('an empty value: get resolves "" and getB an empty Uint8Array', async () => {
      const key = uniqueKey('empty');
      await client.set(key, '');
      assert.equal(await client.get(key), '');
      const bytes = await client.getB(key);
      assert.ok(bytes instanceof Uint8Array);
      assert.equal(bytes.length, 0);
    });

    test('bytes that are not UTF-8: getB has them, get rejects', async () => {
      const key = uniqueKey('binary');
      await client.set(key, Buffer.from([0xff, 0xfe, 0x00, 0x41]));
      assert.deepEqual([...(await client.getB(key))], [0xff, 0xfe, 0x00, 0x41]);
      await assert.rejects(client.get(key), {
        code: 'GenericFailure',
        message: 'Parse Error: Could not convert to string.',
      });
    });

    test('a NUL inside a value survives both ways', async () => {
      const key = uniqueKey('nul');
      await client.set(key, 'a\u0000b');
      assert.equal(await client.get(key), 'a\u0000b');
    });

    test('a large value arrives whole', async () => {
      const key = uniqueKey('large');
      const value = Buffer.alloc(3 * 1024 * 1024, 0x61);
      value[value.length - 1] = 0x7a;
      await client.set(key, value);
      const bytes = await client.getB(key);
      assert.equal(bytes.length, value.length);
      assert.equal(bytes[bytes.length - 1], 0x7a);
      assert.equal(await client.del(key), 1);
    });

    // Strings are written straight into the command: around the short-string
    // buffer's edge, multi-byte characters and lone surrogates keep their bytes.
    test('strings of every length around 128 bytes go out as their UTF-8', async () => {
      const cases = [0, 1, 122, 123, 124, 125, 127, 128, 129, 1000].map((n) => 'a'.repeat(n));
      cases.push('é'.repeat(62), 'é'.repeat(63), '😀'.repeat(31), '😀'.repeat(32), `${'x'.repeat(125)}\ud800`);
      for (const value of cases) {
        const key = uniqueKey(`edge:${value.slice(-3)}:${value.length}`) + value;
        await client.set(key, value);
        const expected = Buffer.from(value, 'utf8');
        assert.deepEqual(Buffer.from(await client.getB(key)), expected, `${value.length} units`);
        assert.deepEqual(await rawCommand(env.port, 'GET', Buffer.from(key, 'utf8')), expected);
      }
    });

    test('a key of another type rejects with WRONGTYPE', async () => {
      const key = uniqueKey('list');
      await rawCommand(env.port, 'RPUSH', key, 'x');
      for (const method of ['get', 'getB']) {
        await assert.rejects(client[method](key), (error) => {
          assert.equal(error.code, 'GenericFailure');
          assert.match(error.message, /^Invalid Argument: WRONGTYPE/);
          return true;
        });
      }
      assert.equal(await client.exist(key), 1);
    });

    test('many calls without awaiting all settle', async () => {
      const key = uniqueKey('many');
      const writes = [];
      for (let i = 0; i < 200; i += 1) writes.push(client.set(`${key}:${i}`, i));
      assert.deepEqual(new Set(await Promise.all(writes)), new Set([undefined]));
      const reads = [];
      for (let i = 0; i < 200; i += 1) reads.push(client.get(`${key}:${i}`));
      assert.deepEqual(await Promise.all(reads), Array.from({ length: 200 }, (_, i) => String(i)));
      const keys = Array.from({ length: 200 }, (_, i) => `${key}:${i}`);
      assert.equal(await client.del(keys), 200);
    });
  });
});
