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
