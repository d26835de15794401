'use strict';
// conn's callStack: a rejected call's error leads back to the line that made
// the call; without the option the error is as it always was.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const env = require('./helpers/env');

const { conn } = env.addon;

async function issuedHere(client, key) {
  return client.get(key);
}

test('callStack: true puts the caller in a rejected call\'s stack', env.needsServer, async () => {
  const key = env.uniqueKey('callstack');
  for (const callStack of [true, false, undefined]) {
    const client = await conn(env.standalone(), undefined, undefined, undefined, undefined,
      callStack === undefined ? undefined : { callStack });
    try {
      await client.sadd(key, ['member']);
      const error = await issuedHere(client, key).then(() => null, (e) => e);
      assert.ok(error instanceof Error);
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, /^Invalid Argument: WRONGTYPE /);
      const [heading, ...frames] = error.stack.split('\n');
      assert.equal(heading, `Error: ${error.message}`);
      if (callStack) {
        assert.match(frames[0], /^ {4}at issuedHere \(.*call_stack\.test\.js:\d+:\d+\)$/);
      } else {
        assert.deepEqual(frames, []);
      }
      // A call that succeeds is not changed by it.
      assert.equal(Buffer.from((await client.smembers(key))[0]).toString(), 'member');
    } finally {
      await client.del([key]);
      await client.quit();
    }
  }
});

test('callStack must be a boolean', () => {
  assert.throws(() => conn(env.addon.Server.hostPort('127.0.0.1', 1), undefined, undefined, undefined, undefined, { callStack: 1 }),
    { code: 'InvalidArg', message: /`callStack`/ });
});
