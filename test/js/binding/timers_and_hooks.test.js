'use strict';
// Calls settle whatever the application does to the timers of its global,
// and they make no async resources of their own beyond their Promises.

const assert = require('node:assert/strict');
const asyncHooks = require('node:async_hooks');
const { test } = require('node:test');

const env = require('../helpers/env');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

test('fake timers on the global hold back no call, and after reset a new client works',
  { ...needsServer, timeout: 60_000 }, async (t) => {
    if (!t.mock || !t.mock.timers) return t.skip('this node has no mock timers');
    const key = uniqueKey('fake-timers');
    const client = await conn(standalone());
    try {
      await client.set(key, 'v');
      t.mock.timers.enable({ apis: ['setImmediate', 'setTimeout', 'setInterval'] });
      // Enough calls, concurrent and in turn, that deliveries outlast a turn.
      const together = await Promise.all(Array.from({ length: 20_000 }, () => client.get(key)));
      assert.equal(together.filter((value) => value === 'v').length, 20_000);
      for (let i = 0; i < 1000; i += 1) assert.equal(await client.get(key), 'v');
      t.mock.timers.reset();
      assert.equal(await client.get(key), 'v');
      const fresh = await conn(standalone());
      assert.equal(await fresh.get(key), 'v');
      await fresh.quit();
    } finally {
      t.mock.timers.reset();
      await client.quit();
    }
  });

test('a global setImmediate that never calls back, then restored: every call settles',
  { ...needsServer, timeout: 60_000 }, async () => {
    const key = uniqueKey('no-immediate');
    const client = await conn(standalone());
    const real = globalThis.setImmediate;
    try {
      await client.set(key, 'v');
      globalThis.setImmediate = () => ({});
      const values = await Promise.all(Array.from({ length: 20_000 }, () => client.get(key)));
      assert.equal(values.filter((value) => value === 'v').length, 20_000);
      const during = await conn(standalone());
      assert.equal(await during.get(key), 'v');
      globalThis.setImmediate = real;
      assert.equal(await during.get(key), 'v');
      await during.quit();
      const after = await Promise.all(Array.from({ length: 1000 }, () => client.get(key)));
      assert.equal(after.length, 1000);
    } finally {
      globalThis.setImmediate = real;
      await client.quit();
    }
  });

test('sequential calls make at most one async resource each besides their Promises',
  { ...needsServer, timeout: 60_000 }, async (t) => {
    const key = uniqueKey('hooks');
    const client = await conn(standalone());
    const CALLS = 20_000;
    const counts = new Map();
    const hook = asyncHooks.createHook({
      init(_id, type) {
        if (type !== 'PROMISE') counts.set(type, (counts.get(type) || 0) + 1);
      },
    });
    try {
      await client.set(key, 'v');
      hook.enable();
      for (let i = 0; i < CALLS; i += 1) await client.get(key);
      hook.disable();
      const total = [...counts.values()].reduce((sum, count) => sum + count, 0);
      t.diagnostic(`${total} async resources besides Promises over ${CALLS} calls: ${JSON.stringify(Object.fromEntries(counts))}`);
      assert.ok(total <= CALLS, `${total} resources for ${CALLS} calls`);
    } finally {
      hook.disable();
      await client.quit();
    }
  });
