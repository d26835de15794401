'use strict';
// Sorted-set score ranges: bounds and LIMIT built from the options object,
// the exact commands seen through MONITOR, and WITHSCORES replies in RESP2
// (flat) and RESP3 (nested).

const assert = require('node:assert/strict');
const { before, describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

const text = (bytes) => Buffer.from(bytes).toString();
const named = (list) => list.map(text);
const scored = (list) => list.map(([member, score]) => [text(member), score]);

describe('score ranges', needsServer, () => {
  let client;
  let monitor;
  let key; // a: 1, b: 2, c: 3, top: +inf
  monitoredClient((opened) => ({ client, monitor } = opened));
  before(async () => {
    key = uniqueKey('range');
    await client.zadd(key, [['a', 1], ['b', 2], ['c', 3], ['top', Infinity]]);
  });

  describe('options on the wire', () => {
    // [options, arguments after the key for ZRANGEBYSCORE, members resolved]
    const cases = [
      [undefined, ['-inf', '+inf'], ['a', 'b', 'c', 'top']],
      [null, ['-inf', '+inf'], ['a', 'b', 'c', 'top']],
      [{ min: 1, max: 2.5 }, ['1', '2.5'], ['a', 'b']],
      [{ min: '(1' }, ['(1', '+inf'], ['b', 'c', 'top']],
      [{ min: '-inf', max: '+inf' }, ['-inf', '+inf'], ['a', 'b', 'c', 'top']],
      [{ max: Infinity }, ['-inf', 'inf'], ['a', 'b', 'c', 'top']],
      [{ min: 2, max: '(3' }, ['2', '(3'], ['b']],
      [{ limit: 10 }, ['-inf', '+inf', 'LIMIT', '0', '10'], ['a', 'b', 'c', 'top']],
      [{ offset: 5 }, ['-inf', '+inf', 'LIMIT', '5', '-1'], []],
      [{ offset: 1 }, ['-inf', '+inf', 'LIMIT', '1', '-1'], ['b', 'c', 'top']],
      [{ limit: -1, offset: 0 }, ['-inf', '+inf'], ['a', 'b', 'c', 'top']],
      [{ limit: 2.9 }, ['-inf', '+inf', 'LIMIT', '0', '2'], ['a', 'b']],
      [{ limit: '3', offset: '+1' }, ['-inf', '+inf', 'LIMIT', '1', '3'], ['b', 'c', 'top']],
      [{ limit: NaN }, ['-inf', '+inf', 'LIMIT', '0', '0'], []],
      [{ limit: 1e300 }, ['-inf', '+inf', 'LIMIT', '0', '9223372036854775807'], ['a', 'b', 'c', 'top']],
      [{ min: null, Min: 3, LIMIT: 1, other: 'x' }, ['-inf', '+inf'], ['a', 'b', 'c', 'top']],
    ];
    for (const [options, sent, members] of cases) {
      test(`zrangebyscore with ${JSON.stringify(options) ?? 'no options'} sends ${sent.join(' ')}`, async () => {
        const marker = uniqueKey('marker');
        await client.zadd(marker, 'm', 1);
        const watched = (args) => args[1] === marker;
        // The key itself is shared, so each case gets its own copy.
        await rawCommand(env.port, 'ZUNIONSTORE', marker, '1', key);
        assert.deepEqual(named(await client.zrangebyscore(marker, options)), members);
        const seen = await monitor.next((args) => watched(args) && args[0] === 'ZRANGEBYSCORE');
        assert.deepEqual(seen.slice(2), sent);
      });
    }

    test('the reverse methods send max before min; WITHSCORES comes before LIMIT', async () => {
      const copy = uniqueKey('rev');
      await rawCommand(env.port, 'ZUNIONSTORE', copy, '1', key);
      const options = { min: 1, max: 2.5, limit: 1, offset: 1 };
      // [method, command, arguments after the key, resolved]
      const cases = [
        ['zrevrangebyscore', 'ZREVRANGEBYSCORE', ['2.5', '1', 'LIMIT', '1', '1'], ['a']],
        ['zrangebyscoreWithscore', 'ZRANGEBYSCORE', ['1', '2.5', 'WITHSCORES', 'LIMIT', '1', '1'], [['b', 2]]],
        ['zrevrangebyscoreWithscore', 'ZREVRANGEBYSCORE', ['2.5', '1', 'WITHSCORES', 'LIMIT', '1', '1'], [['a', 1]]],
      ];
      for (const [method, command, sent, resolved] of cases) {
        const result = await client[method](copy, options);
        assert.deepEqual(method.endsWith('Withscore') ? scored(result) : named(result), resolved);
        const seen = await monitor.next((args) => args[0] === command && args[1] === copy && args.length === sent.length + 2 && args.includes(sent[2]));
        assert.deepEqual(seen.slice(2), sent);
      }
      assert.deepEqual(named(await client.zrevrangebyscore(copy)), ['top', 'c', 'b', 'a']);
      assert.deepEqual(
        (await seenSoFar(monitor, client)).find((args) => args[0] === 'ZREVRANGEBYSCORE' && args[1] === copy && args.length === 4),
        ['ZREVRANGEBYSCORE', copy, '+inf', '-inf'],
      );
    });
  });

  describe('malformed limit and offset strings', () => {
    // [options, message]
    const cases = [
      [{ limit: '1.5' }, 'invalid digit found in string'],
      [{ limit: '' }, 'cannot parse integer from empty string'],
      [{ offset: '-' }, 'invalid digit found in string'],
      [{ offset: ' 1' }, 'invalid digit found in string'],
      [{ limit: '9223372036854775808' }, 'number too large to fit in target type'],
      [{ offset: '-9223372036854775809' }, 'number too small to fit in target type'],
      [{ limit: 'x', offset: '' }, 'invalid digit found in string'],
    ];
    for (const [options, message] of cases) {
      test(`${JSON.stringify(options)} rejects with "${message}" and sends nothing`, async () => {
        const marker = uniqueKey('bad');
        for (const method of ['zrangebyscore', 'zrangebyscoreWithscore', 'zrevrangebyscore', 'zrevrangebyscoreWithscore']) {
          await assert.rejects(client[method](marker, options), { code: 'GenericFailure', message });
        }
        await client.zscore(marker, 'after');
        await monitor.withKey(marker);
        assert.deepEqual((await seenSoFar(monitor, client)).filter((args) => args[1] === marker).map((args) => args[0]), ['ZSCORE']);
      });
    }

    test('the extremes of 64 bits parse', async () => {
      const copy = uniqueKey('extreme');
      await rawCommand(env.port, 'ZUNIONSTORE', copy, '1', key);
      assert.deepEqual(named(await client.zrangebyscore(copy, { limit: '9223372036854775807', offset: '-0' })), ['a', 'b', 'c', 'top']);
      assert.deepEqual(await client.zrangebyscore(copy, { offset: '-9223372036854775808' }), []);
      const sent = (await seenSoFar(monitor, client)).filter((args) => args[1] === copy && args[0] === 'ZRANGEBYSCORE').map((args) => args.slice(4));
      assert.deepEqual(sent, [['LIMIT', '0', '9223372036854775807'], ['LIMIT', '-9223372036854775808', '-1']]);
    });
  });

  describe('bounds the server refuses', () => {
    for (const min of ['1', '', '[2', '+', '(x', NaN]) {
      test(`min ${JSON.stringify(min) ?? 'NaN'} is sent and refused`, async () => {
        await assert.rejects(client.zrangebyscore(key, { min }), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
      });
    }
    test('"1" goes out as "[1"', async () => {
      const marker = uniqueKey('bracket');
      await client.zrangebyscore(marker, { min: '1', max: '-' }).catch(() => {});
      assert.deepEqual((await monitor.withKey(marker)).slice(2), ['[1', '-']);
    });
    test('a key of another type rejects with WRONGTYPE', async () => {
      const other = uniqueKey('str');
      await rawCommand(env.port, 'SET', other, 'v');
      for (const method of ['zrangebyscore', 'zrangebyscoreWithscore', 'zrevrangebyscore', 'zrevrangebyscoreWithscore']) {
        await assert.rejects(client[method](other), { code: 'GenericFailure', message: /^Invalid Argument: WRONGTYPE/ });
      }
    });
  });

  for (const protocol of [2, 3]) {
    test(`WITHSCORES pairs in RESP${protocol}: Uint8Array members, number scores, Infinity`, async () => {
      const other = await conn(standalone(), undefined, undefined, undefined, protocol);
      try {
        const forward = await other.zrangebyscoreWithscore(key);
        assert.deepEqual(scored(forward), [['a', 1], ['b', 2], ['c', 3], ['top', Infinity]]);
        for (const [member] of forward) assert.equal(Object.getPrototypeOf(member), Uint8Array.prototype);
        assert.deepEqual(scored(await other.zrevrangebyscoreWithscore(key, { max: 2 })), [['b', 2], ['a', 1]]);
        assert.deepEqual(await other.zrangebyscoreWithscore(uniqueKey('missing')), []);
        assert.deepEqual(await other.zrangebyscore(uniqueKey('missing')), []);
      } finally {
        await other.quit();
      }
    });
  }
});

describe('score ranges on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');
  test('a range is read from the master that owns the key', async () => {
    await onEveryMaster('range', async (client, port, key) => {
      await rawCommand(port, 'ZADD', key, '1', 'a', '2', 'b');
      assert.deepEqual(named(await client.zrangebyscore(key, { min: 2 })), ['b']);
      assert.deepEqual(scored(await client.zrevrangebyscoreWithscore(key)), [['b', 2], ['a', 1]]);
    });
  });
});
