'use strict';
// conn's callStack: a rejected call's error leads back to the line that made
// the call; without the option the error is as it always was.

const path = require('node:path');
const assert = require('node:assert/strict');
const { test } = require('node:test');

const env = require('./helpers/env');

const { conn } = env.addon;

async function issuedHere(client, key) {
  return typeof key === 'function' ? key(client) : client.get(key);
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
        // Made where the reply is settled: no frame of the caller's (the
        // host's own timer frame may show when settling took a later turn).
        assert.deepEqual(frames.filter((frame) => !frame.includes('(node:internal/')), []);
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

test('callStack: true does the same for command, transaction and subscribe of kesta/extra', env.needsServer, async () => {
  const { command, transaction, subscribe } = require('../../extra.js');
  const admin = await conn(env.standalone());
  const user = `kesta-callstack-${process.pid}`;
  await command(admin, 'ACL', 'SETUSER', user, 'on', '>pw-callstack', '~*', '+@all', 'resetchannels');
  // [what, the call, the rejection's message]
  const calls = [
    ['command', (client) => command(client, 'NOSUCHCMD'), /unknown command/],
    ['transaction', (client) => transaction(client, [['NOSUCHCMD']]), /EXECABORT/],
    ['subscribe', (client) => subscribe(client, { channels: ['forbidden'] }, () => {}), /NOPERM/],
  ];
  try {
    for (const callStack of [true, false]) {
      const client = await conn(env.standalone(), user, 'pw-callstack', undefined, undefined, { callStack });
      try {
        for (const [what, call, message] of calls) {
          const error = await issuedHere(client, call).then(() => null, (e) => e);
          assert.ok(error instanceof Error, what);
          assert.match(error.message, message, what);
          // Frames of kesta's own JavaScript (extra/) may come before the caller's.
          const frames = error.stack.split('\n').slice(1).filter((frame) => !frame.includes(`${path.sep}extra${path.sep}`));
          const mine = frames.filter((frame) => frame.includes('call_stack.test.js'));
          if (callStack) {
            assert.match(frames[0], /call_stack\.test\.js:\d+:\d+\)?$/, `${what}: ${error.stack}`);
            assert.ok(mine.some((frame) => / {4}at issuedHere /.test(frame)), `${what}: ${error.stack}`);
          } else {
            assert.deepEqual(mine, [], `${what}: ${error.stack}`);
          }
        }
      } finally {
        await client.quit();
      }
    }
  } finally {
    await command(admin, 'ACL', 'DELUSER', user);
    await admin.quit();
  }
});
