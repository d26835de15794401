'use strict';
// A pool loop starts only so many calls at once and keeps the rest waiting;
// calls that never finish on their own must not hold the others back.

// Every client of this process on one loop (read when the pool starts).
process.env.KESTA_WORKER_THREADS = '1';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');

const { conn } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

// More than one loop starts at once.
const BLOCKED = 2100;

test('reads blocked without limit do not hold back other calls on their loop',
  { ...needsServer, timeout: 60_000 }, async () => {
    const key = uniqueKey('backlog');
    await rawCommand(env.port, 'XGROUP', 'CREATE', key, 'g', '$', 'MKSTREAM');
    const blocked = await conn(standalone());
    const other = await conn(standalone());
    try {
      const reads = Array.from({ length: BLOCKED }, () => blocked.xnext('g', 'c', 1, 0, false, key));
      // Settles although every call started before it is still blocked.
      assert.equal(await other.get(uniqueKey('free')), null);
      await other.xaddLi(key, Array.from({ length: BLOCKED }, (_, i) => [['n', String(i)]]));
      const results = await Promise.all(reads);
      const entries = results.reduce((sum, streams) => sum + streams[0][1].length, 0);
      assert.equal(entries, BLOCKED);
    } finally {
      await blocked.quit();
      await other.quit();
    }
  });

test('20,000 endless reads on one client: another client on the same loop is served at once',
  { ...needsServer, timeout: 60_000 }, async (t) => {
    const key = uniqueKey('backlog-20k');
    await rawCommand(env.port, 'XGROUP', 'CREATE', key, 'g', '$', 'MKSTREAM');
    const blocked = await conn(standalone());
    const other = await conn(standalone());
    try {
      const reads = Array.from({ length: 20_000 }, () => blocked.xnext('g', 'c', 1, 0, false, key));
      const started = process.hrtime.bigint();
      assert.equal(await other.get(uniqueKey('free')), null);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      t.diagnostic(`first get of another client behind 20,000 blocked reads: ${ms.toFixed(2)} ms`);
      // Reads that block without limit are let go by entries, not by quit.
      for (let i = 0; i < 20_000; i += 5000) {
        await other.xaddLi(key, Array.from({ length: 5000 }, (_, j) => [['n', String(i + j)]]));
      }
      const results = await Promise.all(reads);
      assert.equal(results.reduce((sum, streams) => sum + streams[0][1].length, 0), 20_000);
    } finally {
      await blocked.quit();
      await other.quit();
    }
  });
