'use strict';
// Replies that pile up while the JavaScript thread is busy are settled over
// several turns of the event loop, not all in one.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { addon, needsServer, standalone, uniqueKey } = require('../helpers/env');

const CALLS = 20000;

// Holds the thread, as a busy program would, while the replies arrive.
function busyFor(ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) { /* hold the loop */ }
}

test('a backlog of replies gives the loop back before all are settled',
  { ...needsServer, timeout: 60_000 }, async () => {
    const client = await addon.conn(standalone());
    try {
      const key = uniqueKey('turns');
      await client.set(key, 'v');
      let settled = 0;
      const calls = Array.from({ length: CALLS }, () => client.get(key).then((value) => {
        settled += 1;
        return value;
      }));
      busyFor(500);
      const seenByNextTurn = await new Promise((resolve) => setImmediate(() => resolve(settled)));
      const values = await Promise.all(calls);
      assert.ok(values.every((value) => value === 'v'));
      assert.ok(seenByNextTurn < CALLS,
        `all ${CALLS} replies were settled before the loop's next turn`);
    } finally {
      await client.quit();
    }
  });
