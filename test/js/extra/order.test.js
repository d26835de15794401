'use strict';
// Calls reach the server in the order the application made them, whichever
// entry point made them: a generic command's first use (its table entry
// looked up) holds the calls made after it; quit() is the line between the
// calls that are sent and those refused.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { clusterClient } = require('../fixtures/cluster');
const { command, transaction } = require('../../../extra.js');

const GONE = /Unknown Error: Failed to send command to router\./;

const deployments = [
  ['one server', env.needsServer, () => env.addon.conn(env.standalone())],
  ['a cluster', env.needsCluster, () => clusterClient(3)],
];

for (const [where, needs, fresh] of deployments) {
  describe(`calls in the order made, on ${where}`, needs, () => {
    test('a first use of a name is not overtaken by the calls after it', async () => {
      // [label, the first call, what a later typed read must see]
      const firsts = [
        ['command', (c, k) => command(c, 'SET', k, 'new'), 'new'],
        ['transaction', (c, k) => transaction(c, [['SET', k, 'tx']]), 'tx'],
        ['another name', (c, k) => command(c, 'APPEND', k, '!'), 'old!'],
      ];
      for (const [label, first, expected] of firsts) {
        const c = await fresh();
        const k = env.uniqueKey('first');
        await c.set(k, 'old');
        const [, got] = await Promise.all([first(c, k), c.get(k)]);
        assert.equal(got, expected, label);
        await c.quit();
      }
    });

    test('a write through command is not overtaken by a typed write', async () => {
      for (let round = 0; round < 5; round += 1) {
        const c = await fresh();
        const k = env.uniqueKey('overtake');
        command(c, 'SET', k, 'first');
        await c.set(k, 'second');
        assert.equal(await c.get(k), 'second', `round ${round}`);
        await c.quit();
      }
    });

    test('5,000 un-awaited pushes land in the order made', async () => {
      const c = await fresh();
      const k = env.uniqueKey('pushes');
      const pushes = [];
      for (let i = 0; i < 5000; i += 1) pushes.push(command(c, 'RPUSH', k, i));
      await Promise.all(pushes);
      const list = await command(c, 'LRANGE', k, 0, -1);
      assert.deepEqual(list.map(Number), Array.from({ length: 5000 }, (_, i) => i));
      await c.quit();
    });

    test('typed and generic reads and writes mixed: each read sees the write made before it', async () => {
      // Generic writes and reads under several names, each used first
      // somewhere in the middle of the stream.
      const writes = [
        (c, k, v) => command(c, 'SET', k, v),
        (c, k, v) => command(c, 'GETSET', k, v),
        (c, k, v) => command(c, 'SET', k, v, 'KEEPTTL'),
      ];
      const reads = [(c, k) => command(c, 'GET', k), (c, k) => command(c, 'GETRANGE', k, 0, -1)];
      for (let round = 0; round < 3; round += 1) {
        const c = await fresh();
        const keys = [env.uniqueKey('mix-a'), env.uniqueKey('mix-b')];
        const last = new Map();
        const seen = [];
        // A fixed pseudo-random walk: the same mix every run.
        let seed = 12345 + round;
        const next = () => {
          seed = (seed * 1103515245 + 12345) % 2147483648;
          return seed >> 8;
        };
        for (let i = 0; i < 3000; i += 1) {
          const k = keys[next() % keys.length];
          const pick = next() % 4;
          const value = `v${i}`;
          if (pick === 0) {
            c.set(k, value);
            last.set(k, value);
          } else if (pick === 1) {
            writes[next() % writes.length](c, k, value);
            last.set(k, value);
          } else {
            const read = pick === 2 ? c.get(k) : reads[next() % reads.length](c, k);
            seen.push([i, last.get(k) ?? null, read]);
          }
        }
        for (const [i, expected, read] of seen) {
          const got = await read;
          // GETRANGE of a missing key is '' where GET is null.
          assert.equal(got === '' && expected === null ? null : got, expected, `call ${i}, round ${round}`);
        }
        await c.quit();
      }
    });
  });
}

describe('quit() is the line', env.needsServer, () => {
  test('a call made before quit() is written before QUIT and settles by its own outcome', async () => {
    for (const inFlight of [false, true]) {
      const c = await env.addon.conn(env.standalone());
      const k = env.uniqueKey('before-quit');
      if (inFlight) c.get(k);
      const incr = command(c, 'INCR', k);
      await c.quit();
      assert.equal(await incr, 1, `with a call in flight: ${inFlight}`);
      const check = await env.addon.conn(env.standalone());
      assert.equal(await check.get(k), '1');
      await check.quit();
    }
  });

  test('a call made after quit(), in the same tick too, rejects and sends nothing', async () => {
    for (const inFlight of [false, true]) {
      const c = await env.addon.conn(env.standalone());
      const k = env.uniqueKey('after-quit');
      if (inFlight) c.get(k);
      const quit = c.quit();
      const calls = [
        c.set(k, 'x'),
        command(c, 'SET', k, 'y'),
        transaction(c, [['SET', k, 'z']]),
      ];
      for (const call of calls) await assert.rejects(call, GONE);
      await quit;
      const check = await env.addon.conn(env.standalone());
      assert.equal(await check.get(k), null, `with a call in flight: ${inFlight}`);
      await check.quit();
    }
  });
});
