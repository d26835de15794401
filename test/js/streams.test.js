'use strict';
// Streams: xadd, the pipelined xaddLi, xack, xdel and xnext with its group
// creation, with the commands seen through MONITOR and the read result in
// RESP2 and RESP3.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

const text = (bytes) => (bytes === undefined ? undefined : Buffer.from(bytes).toString());
// [[key, [[id, [[f, v]]]]]] with the bytes as strings
const readable = (streams) =>
  streams.map(([key, entries]) => [text(key), entries.map(([id, fields]) => [id, fields.map(([f, v]) => [text(f), text(v)])])]);
const fieldsOf = (streams) => readable(streams).flatMap(([, entries]) => entries.map(([, fields]) => fields));

describe('streams', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));

  describe('xadd and xaddLi', () => {
    test('xadd sends XADD key * field value ..., creating the stream; extra pair elements are ignored', async () => {
      const key = uniqueKey('xadd');
      assert.equal(await client.xadd(key, [['a', 1], [Buffer.from('b'), 'x', 9]]), undefined);
      assert.deepEqual(await monitor.withKey(key), ['XADD', key, '*', 'a', '1', 'b', 'x']);
      const entries = await rawCommand(env.port, 'XRANGE', key, '-', '+');
      assert.deepEqual(entries.map(([, fields]) => fields.map(String)), [['a', '1', 'b', 'x']]);
    });

    test('xadd with a one-element pair throws and sends nothing', () => {
      assert.throws(() => client.xadd(uniqueKey('short'), [['a']]), { code: 'InvalidArg', message: 'Array length < 2' });
      assert.throws(() => client.xaddLi(uniqueKey('li'), 'x'), { code: 'InvalidArg', message: 'Given napi value is not an array' });
      assert.throws(() => client.xaddLi(uniqueKey('li'), [[['a', 1]], [['b']]]), { code: 'InvalidArg', message: 'Array length < 2' });
    });

    test('xaddLi adds every entry, in order', async () => {
      const key = uniqueKey('xaddli');
      assert.equal(await client.xaddLi(key, [[['a', 1]], [['b', 2], ['c', 3]]]), undefined);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[1] === key);
      assert.deepEqual(sent, [['XADD', key, '*', 'a', '1'], ['XADD', key, '*', 'b', '2', 'c', '3']]);
      const entries = await rawCommand(env.port, 'XRANGE', key, '-', '+');
      assert.deepEqual(entries.map(([, fields]) => fields.map(String)), [['a', '1'], ['b', '2', 'c', '3']]);
    });

    test('xaddLi of strings only keeps every byte, whatever the strings hold', async () => {
      // Digits, separators, NUL, astral characters and lone surrogates (which
      // go out as U+FFFD, as Buffer.from writes them).
      const texts = ['', '12:ab', '3|x', 'a\u0000b', 'caf\u00e9', '\u{1f600}', 'x\ud800y', '\udc00', 'z'.repeat(3000)];
      const batches = [
        texts.map((text, i) => [[text, `v${i}`], [`f${i}`, text, 'ignored']]),
        // One entry with a Buffer: the whole batch is read element by element.
        [[['s', texts[1]]], [[Buffer.from('b'), texts[6]]]],
      ];
      for (const entries of batches) {
        const key = uniqueKey('xaddli-text');
        assert.equal(await client.xaddLi(key, entries), undefined);
        const stored = await rawCommand(env.port, 'XRANGE', key, '-', '+');
        const expected = entries.map((pairs) => pairs.flatMap(([field, value]) => [field, value].map((v) => Buffer.from(v))));
        assert.deepEqual(stored.map(([, fields]) => fields.map((field) => Buffer.from(field))), expected);
      }
    });

    test('xaddLi with no entries resolves and sends nothing', async () => {
      const key = uniqueKey('none');
      assert.equal(await client.xaddLi(key, []), undefined);
      await client.xadd(key, [['after', 1]]);
      assert.deepEqual((await seenSoFar(monitor, client)).filter((args) => args[1] === key), [['XADD', key, '*', 'after', '1']]);
    });

    test('a refused entry rejects the batch while the others stay', async () => {
      const key = uniqueKey('partial');
      await assert.rejects(client.xaddLi(key, [[['a', 1]], [], [['c', 3]]]), {
        code: 'GenericFailure',
        message: /^Unknown Error: ERR wrong number of arguments/,
      });
      const entries = await rawCommand(env.port, 'XRANGE', key, '-', '+');
      assert.deepEqual(entries.map(([, fields]) => fields.map(String)), [['a', '1'], ['c', '3']]);
    });
  });

  describe('xack and xdel', () => {
    test('ids given as one string or as an array send the same command; numbers only inside an array', async () => {
      const key = uniqueKey('ids');
      for (const ids of ['1-0', ['1-0'], [5]]) assert.equal(await client.xack(key, 'g', ids), undefined);
      for (const ids of ['1-0', ['1-0', '2-0']]) assert.equal(await client.xdel(key, ids), undefined);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[1] === key);
      assert.deepEqual(sent, [
        ['XACK', key, 'g', '1-0'],
        ['XACK', key, 'g', '1-0'],
        ['XACK', key, 'g', '5'],
        ['XDEL', key, '1-0'],
        ['XDEL', key, '1-0', '2-0'],
      ]);
      for (const method of ['xack', 'xdel']) {
        const args = method === 'xack' ? [key, 'g', 5] : [key, 5];
        assert.throws(() => client[method](...args), { code: 'InvalidArg', message: 'Value is non of these types `Array<T>`, `Bin`, ' });
      }
    });

    test('xack repairs a group and ids that are not UTF-8; xdel sends ids as they are', async () => {
      const key = uniqueKey('repair');
      const bad = Buffer.from([0xff, 0x61]);
      await client.xack(key, bad, [bad]);
      await client.xdel(key, [bad]);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[1] === key);
      assert.deepEqual(sent, [['XACK', key, '\xef\xbf\xbda', '\xef\xbf\xbda'], ['XDEL', key, '\xffa']]);
    });

    test('xack acknowledges: the entry leaves the pending list', async () => {
      const key = uniqueKey('ack');
      await client.xadd(key, [['f', 'v']]);
      const [[, [[id]]]] = await client.xnext('g', 'w', null, null, false, key);
      assert.equal((await rawCommand(env.port, 'XPENDING', key, 'g'))[0], 1);
      await client.xack(key, 'g', id);
      assert.equal((await rawCommand(env.port, 'XPENDING', key, 'g'))[0], 0);
    });

    test('empty id and field lists and other types reject with the server error', async () => {
      const key = uniqueKey('refused');
      for (const call of [() => client.xadd(key, []), () => client.xack(key, 'g', []), () => client.xdel(key, [])]) {
        await assert.rejects(call(), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
      }
      const other = uniqueKey('str');
      await rawCommand(env.port, 'SET', other, 'v');
      const calls = [
        () => client.xadd(other, [['a', 1]]),
        () => client.xaddLi(other, [[['a', 1]]]),
        () => client.xack(other, 'g', '1-0'),
        () => client.xdel(other, '1-0'),
        () => client.xnext('g', 'w', null, null, false, other),
      ];
      for (const call of calls) await assert.rejects(call(), { code: 'GenericFailure', message: /^Invalid Argument: WRONGTYPE/ });
    });
  });

  describe('xnext', () => {
    test('a missing stream: XREADGROUP, XGROUP CREATE key group 0 MKSTREAM, one more read; then only reads', async () => {
      const key = uniqueKey('fresh');
      assert.deepEqual(await client.xnext('g', 'w', undefined, undefined, false, key), []);
      assert.equal(await rawCommand(env.port, 'TYPE', key), 'stream');
      assert.deepEqual(await client.xnext('g', 'w', null, null, false, key), []);
      const read = ['XREADGROUP', 'GROUP', 'g', 'w', 'STREAMS', key, '>'];
      const sent = (await seenSoFar(monitor, client)).filter((args) => args.includes(key) && args[0] !== 'TYPE');
      assert.deepEqual(sent, [read, ['XGROUP', 'CREATE', key, 'g', '0', 'MKSTREAM'], read, read]);
    });

    test('COUNT, BLOCK and NOACK in their order', async () => {
      const key = uniqueKey('options');
      await client.xadd(key, [['f', 'v']]);
      const result = await client.xnext('g', 'w', 10, 5000, true, key);
      assert.deepEqual(fieldsOf(result), [[['f', 'v']]]);
      const reads = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'XREADGROUP' && args.includes(key));
      assert.deepEqual(reads.at(-1), ['XREADGROUP', 'GROUP', 'g', 'w', 'COUNT', '10', 'BLOCK', '5000', 'NOACK', 'STREAMS', key, '>']);
      assert.equal((await rawCommand(env.port, 'XPENDING', key, 'g'))[0], 0);
    });

    test('a new group delivers the entries already there, once', async () => {
      const key = uniqueKey('backlog');
      await client.xaddLi(key, [[['n', 1]], [['n', 2]]]);
      assert.deepEqual(fieldsOf(await client.xnext('g', 'w', null, null, false, key)), [[['n', '1']], [['n', '2']]]);
      assert.deepEqual(await client.xnext('g', 'w', null, null, false, key), []);
      assert.deepEqual(await client.xnext('g', 'w', 1, 20, false, key), []);
      await client.xaddLi(key, [[['n', 3]], [['n', 4]]]);
      assert.deepEqual(fieldsOf(await client.xnext('g', 'other', 1, null, false, key)), [[['n', '3']]]);
    });

    for (const protocol of [2, 3]) {
      test(`the read result in RESP${protocol}: [[key, [[id, [[field, value]]]]]]`, async () => {
        const other = await conn(standalone(), undefined, undefined, undefined, protocol);
        try {
          const key = uniqueKey(`shape${protocol}`);
          await rawCommand(env.port, 'XADD', key, '1-0', 'f', 'v', 'g', '');
          const result = await other.xnext('g', 'w', null, null, false, key);
          assert.deepEqual(readable(result), [[key, [['1-0', [['f', 'v'], ['g', '']]]]]]);
          const [[streamKey, [[id, [[field, value]]]]]] = result;
          for (const bytes of [streamKey, field, value]) assert.equal(Object.getPrototypeOf(bytes), Uint8Array.prototype);
          assert.equal(typeof id, 'string');
        } finally {
          await other.quit();
        }
      });
    }

    // [group, consumer, message]
    const utf8 = [
      [Buffer.from([0xff, 0x61]), 'w', 'invalid utf-8 sequence of 1 bytes from index 0'],
      ['g', Buffer.from([0x61, 0xe2, 0x28, 0xa1]), 'invalid utf-8 sequence of 1 bytes from index 1'],
      ['g', Buffer.from([0xe2, 0x82, 0x28]), 'invalid utf-8 sequence of 2 bytes from index 0'],
      ['g', new Uint8Array([0xf0, 0x9f, 0x98, 0x41]), 'invalid utf-8 sequence of 3 bytes from index 0'],
      ['g', Buffer.from([0x61, 0x62, 0xe2, 0x82]), 'incomplete utf-8 byte sequence from index 2'],
      [Buffer.from([0xc3]), Buffer.from([0x80]), 'invalid utf-8 sequence of 1 bytes from index 0'],
      [Buffer.from([0x80]), Buffer.from([0xc3]), 'incomplete utf-8 byte sequence from index 0'],
    ];
    test('a group or consumer that is not UTF-8 rejects, consumer first, and nothing is sent', async () => {
      const key = uniqueKey('utf8');
      for (const [group, consumer, message] of utf8) {
        await assert.rejects(client.xnext(group, consumer, null, null, false, key), { code: 'GenericFailure', message });
      }
      assert.deepEqual(await client.xnext('ü', 'w', null, null, false, key), []);
      assert.equal((await seenSoFar(monitor, client)).filter((args) => args.includes(key)).length, 3);
    });

    test('counts: negative throws, 2^63 or more rejects before sending', async () => {
      const key = uniqueKey('count');
      assert.throws(() => client.xnext('g', 'w', -1, null, false, key), { code: 'GenericFailure' });
      assert.throws(() => client.xnext('g', 'w', null, 'x', false, key), { code: 'NumberExpected' });
      assert.throws(() => client.xnext('g', 'w', null, null, 'yes', key), { code: 'BooleanExpected' });
      for (const [count, block] of [[1e19, null], [null, 2 ** 63], [2 ** 64, 2 ** 64]]) {
        await assert.rejects(client.xnext('g', 'w', count, block, false, key), {
          code: 'GenericFailure',
          message: 'Unknown Error: Unsigned integer too large.',
        });
      }
      await client.xadd(key, [['after', 1]]);
      assert.deepEqual((await seenSoFar(monitor, client)).filter((args) => args.includes(key)).map((args) => args[0]), ['XADD']);
    });

    test('a blocked read of one client does not stall another; an entry wakes it', async () => {
      const key = uniqueKey('block');
      const reader = await conn(standalone());
      try {
        assert.deepEqual(await reader.xnext('g', 'r', null, null, false, key), []);
        let settled = false;
        const blocked = reader.xnext('g', 'r', 1, 30000, false, key).finally(() => {
          settled = true;
        });
        await monitor.next((args) => args[0] === 'XREADGROUP' && args.includes('30000') && args.includes(key));
        for (let i = 0; i < 20; i += 1) {
          await client.set(`${key}:other`, i);
          assert.equal(await client.get(`${key}:other`), String(i));
        }
        assert.equal(settled, false);
        await client.xadd(key, [['wake', 'up']]);
        assert.deepEqual(fieldsOf(await blocked), [[['wake', 'up']]]);
      } finally {
        await reader.quit();
      }
    });
  });
});

describe('streams on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');
  test('entries, the pipelined batch and the group land on the master that owns the key', async () => {
    await onEveryMaster('stream', async (client, port, key) => {
      assert.deepEqual(await client.xnext('g', 'w', null, null, false, key), []);
      await client.xadd(key, [['a', 1]]);
      await client.xaddLi(key, [[['b', 2]], [['c', 3]]]);
      assert.equal(await rawCommand(port, 'XLEN', key), 3);
      const groups = await rawCommand(port, 'XINFO', 'GROUPS', key);
      assert.equal(String(groups[0][1]), 'g');
      assert.deepEqual(fieldsOf(await client.xnext('g', 'w', 10, null, true, key)), [[['a', '1']], [['b', '2']], [['c', '3']]]);
    });
  });
});
