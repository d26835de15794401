'use strict';
// Server-side functions: fnload, the ten call methods on the wire, the typed
// coercions of every reply shape in RESP2 and RESP3, and routing on a
// cluster. The functions come from fixtures/kesta_test_lib.lua.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, describe, test } = require('node:test');

const env = require('./helpers/env');
const { monitoredClient } = require('./helpers/monitored_client');
const { seenSoFar } = require('./fixtures/monitor_sync');
const { rawCommand } = require('./helpers/resp');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

const LIBRARY = fs.readFileSync(path.join(__dirname, 'fixtures', 'kesta_test_lib.lua'), 'utf8');
const NOT_ARRAY = 'Given napi value is not an array';
const NOT_STRING = 'Parse Error: Could not convert to string.';
const NOT_DOUBLE = 'Parse Error: Could not convert to double.';
const NOT_BOOL = 'Parse Error: Could not convert to bool.';
const SKIP = Symbol('not checked');
const bytes = (text) => ({ bytes: text });

describe('server-side functions', needsServer, () => {
  let client;
  let monitor;
  monitoredClient((opened) => ({ client, monitor } = opened));
  before(async () => {
    assert.equal(await client.fnload(LIBRARY), 'kestatest');
  });

  test('fnload sends FUNCTION LOAD REPLACE code, so loading again succeeds', async () => {
    assert.equal(await client.fnload(Buffer.from(LIBRARY)), 'kestatest');
    const marker = uniqueKey('loaded');
    await client.get(marker);
    await monitor.withKey(marker);
    const loads = (await seenSoFar(monitor, client)).filter((args) => args[0] === 'FUNCTION' && args[3] === LIBRARY);
    assert.ok(loads.length >= 2);
    for (const args of loads) assert.deepEqual(args.slice(0, 3), ['FUNCTION', 'LOAD', 'REPLACE']);
    await assert.rejects(client.fnload('#!lua name=kestabroken\nthis is not lua'), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
  });

  test('the call methods send name, numkeys, keys, then args', async () => {
    const [k1, k2] = [uniqueKey('k1'), uniqueKey('k2')];
    // [method, command, resolved]
    const cases = [
      ['fcall', 'FCALL', undefined],
      ['fcallR', 'FCALL_RO', undefined],
      ['fstr', 'FCALL', '1'],
      ['fstrR', 'FCALL_RO', '1'],
      ['fnum', 'FCALL', 1],
      ['fnumR', 'FCALL_RO', 1],
      ['fbool', 'FCALL', true],
      ['fboolR', 'FCALL_RO', true],
    ];
    for (const [method, command, resolved] of cases) {
      assert.equal(await client[method]('kt_echo', [k1, k2], [1, 'x']), resolved, method);
    }
    const marker = uniqueKey('nokeys');
    assert.equal(await client.fcall('kt_echo', [], [marker]), undefined);
    assert.deepEqual(await monitor.withKey(marker), ['FCALL', 'kt_echo', '0', marker]);
    const sent = (await seenSoFar(monitor, client)).filter((args) => args[3] === k1);
    assert.deepEqual(sent, cases.map(([, command]) => [command, 'kt_echo', '2', k1, k2, '1', 'x']));
  });

  test('a name that is not UTF-8 is repaired before it is sent', async () => {
    const marker = uniqueKey('badname');
    await assert.rejects(client.fcall(Buffer.from([0xff, 0x6b]), [], [marker]), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
    const sent = (await seenSoFar(monitor, client)).find((args) => args[3] === marker);
    assert.equal(sent[1], '\xef\xbf\xbdk');
  });

  test('keys and args must be arrays', () => {
    for (const args of [['kt_echo', 'k', []], ['kt_echo', [], 'a'], ['kt_echo'], ['kt_echo', []]]) {
      for (const method of ['fcall', 'fstrR', 'fbin']) {
        assert.throws(() => client[method](...args), { code: 'InvalidArg', message: NOT_ARRAY });
      }
    }
    assert.throws(() => client.fcall({}, [], []), { code: 'InvalidArg', message: /^Value is non of these types / });
  });

  // [function, args, fstr, fnum, fbool, fbin]; an Error row entry is the
  // rejection message, bytes(text) a Uint8Array holding text.
  const flavours = [
    ['kt_int', [42], '42', 42, Error(NOT_BOOL), undefined],
    ['kt_int', [1], '1', 1, true, undefined],
    ['kt_int', [0], '0', 0, false, undefined],
    ['kt_echo', ['2.5'], '2.5', 2.5, true, bytes('2.5')],
    ['kt_echo', ['abc'], 'abc', Error(NOT_DOUBLE), true, bytes('abc')],
    ['kt_echo', ['inf'], 'inf', Infinity, true, bytes('inf')],
    ['kt_echo', ['no'], 'no', Error(NOT_DOUBLE), true, bytes('no')],
    ['kt_echo', [''], '', Error(NOT_DOUBLE), false, bytes('')],
    ['kt_echo', ['FALSE'], SKIP, SKIP, false, SKIP],
    ['kt_echo', ['f'], SKIP, SKIP, false, SKIP],
    ['kt_echo', ['T'], SKIP, SKIP, true, SKIP],
    ['kt_nil', [], null, null, null, null],
    ['kt_empty', [], null, null, null, null],
    ['kt_two', [], Error(NOT_STRING), Error(NOT_DOUBLE), Error(NOT_BOOL), undefined],
    ['kt_one', ['7'], '7', 7, true, undefined],
    ['kt_status', [], 'fine', Error(NOT_DOUBLE), true, bytes('fine')],
    ['kt_true', [], SKIP, SKIP, true, undefined],
    ['kt_fail', [], ...Array(4).fill(Error('Unknown Error: KTFAIL asked to fail'))],
  ];
  const methods = ['fstr', 'fnum', 'fbool', 'fbin'];

  async function check(kesta, name, args, method, expected) {
    const pending = kesta[method](name, [], args);
    if (expected === SKIP) return pending.catch(() => {});
    const label = `${method}(${name}, ${JSON.stringify(args)})`;
    if (expected instanceof Error) {
      return assert.rejects(pending, { code: 'GenericFailure', message: expected.message }, label);
    }
    const value = await pending;
    if (expected?.bytes !== undefined) {
      assert.equal(Object.getPrototypeOf(value), Uint8Array.prototype, label);
      assert.equal(Buffer.from(value).toString(), expected.bytes, label);
    } else {
      assert.equal(value, expected, label);
    }
    return undefined;
  }

  for (const protocol of [2, 3]) {
    test(`typed results of every reply shape, read-write and read-only, in RESP${protocol}`, async () => {
      const kesta = await conn(standalone(), undefined, undefined, undefined, protocol);
      try {
        for (const [name, args, ...expected] of flavours) {
          for (const [i, method] of methods.entries()) {
            await check(kesta, name, args, method, expected[i]);
            await check(kesta, name, args, `${method}R`, expected[i]);
          }
          const discarded = name === 'kt_fail' ? expected[0] : undefined;
          for (const method of ['fcall', 'fcallR']) await check(kesta, name, args, method, discarded);
        }
      } finally {
        await kesta.quit();
      }
    });
  }

  test('a writing function runs through FCALL and is refused by FCALL_RO', async () => {
    const key = uniqueKey('write');
    assert.equal(await client.fstr('kt_set', [key], ['v']), 'v');
    assert.equal(await client.get(key), 'v');
    for (const method of ['fcallR', 'fstrR', 'fnumR', 'fboolR', 'fbinR']) {
      await assert.rejects(client[method]('kt_set', [key], ['w']), { code: 'GenericFailure', message: /^Unknown Error: ERR .*write/ });
    }
    assert.equal(await client.fstrR('kt_get', [key], []), 'v');
    await assert.rejects(client.fcall('kt_missing', [], []), { code: 'GenericFailure', message: /^Unknown Error: ERR/ });
  });
});

describe('server-side functions on a cluster', env.needsCluster, () => {
  const { onEveryMaster } = require('./fixtures/cluster');

  // rejected_calls of FCALL on every master: a redirected call counts there.
  async function rejectedCalls() {
    let total = 0;
    for (const port of env.clusterPorts) {
      const info = String(await rawCommand(port, 'INFO', 'commandstats'));
      const line = info.split('\r\n').find((l) => l.startsWith('cmdstat_fcall:'));
      total += line ? Number(/rejected_calls=(\d+)/.exec(line)[1]) : 0;
    }
    return total;
  }

  test('FCALL goes to the master that owns its last key', async () => {
    // FUNCTION LOAD goes to one node only, so every master gets it here.
    for (const port of env.clusterPorts) {
      assert.equal(String(await rawCommand(port, 'FUNCTION', 'LOAD', 'REPLACE', LIBRARY)), 'kestatest');
    }
    const rejectedBefore = await rejectedCalls();
    await onEveryMaster('fcall', async (client, port, key) => {
      assert.equal(await client.fstr('kt_set', [`{${key}}:first`, key], [`on ${port}`]), `on ${port}`);
      assert.equal(String(await rawCommand(port, 'GET', key)), `on ${port}`);
      assert.equal(await client.fstrR('kt_get', [key], []), `on ${port}`);
      assert.equal(await client.fstr('kt_echo', [], ['keyless']), 'keyless');
    });
    assert.equal(await rejectedCalls(), rejectedBefore);
  });
});
