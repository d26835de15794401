'use strict';
// A server killed under load, on servers of this file's own: every Promise
// settles exactly once, the client comes back when the server does, and
// when it does not, the client stops cleanly (no busy loop, no socket left).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { RawConnection } = require('../helpers/resp');
const { track } = require('../helpers/settle');
const { startStandalone } = require('../../support/servers');

const { conn, Server } = env.addon;
const bounded = { timeout: 120_000 };
const MAX_ATTEMPTS = 'Canceled: Max reconnection attempts reached.';
const KINDS = /^(IO Error|Canceled|Unknown Error|Protocol Error|Timeout Error): /;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A mix of writes and reads, 1,000 in all.
function load(client, prefix, count = 1000) {
  const calls = [];
  for (let i = 0; i < count; i += 1) {
    const key = `${prefix}:${i % 50}`;
    if (i % 3 === 0) calls.push(track(client.set(key, `v${i}`)));
    else if (i % 3 === 1) calls.push(track(client.get(key)));
    else calls.push(track(client.exist([key, `${key}:none`])));
  }
  return calls;
}

async function allSettledOnce(calls) {
  await Promise.allSettled(calls.map((call) => call.promise));
  for (const { seen } of calls) {
    assert.equal(seen.settled, 1);
    if (seen.error) {
      assert.ok(seen.error instanceof Error);
      assert.equal(seen.error.code, 'GenericFailure');
      assert.match(seen.error.message, KINDS);
    }
  }
  return calls.filter(({ seen }) => seen.error).map(({ seen }) => seen.error);
}

function socketCount() {
  let count = 0;
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      if (fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith('socket:')) count += 1;
    } catch {
      // closed while listing
    }
  }
  return count;
}

// The server stops answering for a while, so that what is sent next stays
// in flight; DEBUG needs --enable-debug-command.
async function stall(server, seconds = 5) {
  const raw = await RawConnection.open(server.port);
  raw.command('DEBUG', 'SLEEP', String(seconds)).catch(() => {});
  // A round trip on a second connection would wait behind the sleep; PING on
  // this one is answered after it. So give the command a moment to arrive.
  await sleep(50);
  return raw;
}

const debuggable = { args: ['--enable-debug-command', 'yes'] };

describe('the server is killed with 1,000 commands in flight', () => {
  for (const protocol of [2, 3]) {
    test(`then restarted on the same port (RESP${protocol})`, bounded, async () => {
      const server = await startStandalone(debuggable);
      try {
        const client = await conn(Server.hostPort(server.host, server.port), null, null, null, protocol);
        try {
          const raw = await stall(server);
          const calls = load(client, env.uniqueKey('kill'));
          await sleep(50); // let the calls reach the socket
          // None is answered while the server sleeps.
          assert.equal(calls.filter(({ seen }) => seen.settled).length, 0);
          await server.kill('SIGKILL');
          raw.close();
          await server.restart();
          // Commands lost with the connection are attempted again (up to 3
          // times), so most succeed once the server is back.
          await allSettledOnce(calls);
          assert.equal(await env.recovers(client, env.uniqueKey('after')), true);
        } finally {
          await client.quit();
        }
      } finally {
        await server.stop();
      }
    });
  }

  test('and stays down: every call rejects with the exhausted attempts, without a busy loop or a socket left', bounded, async () => {
    const server = await startStandalone(debuggable);
    const socketsBefore = socketCount();
    try {
      const client = await conn(Server.hostPort(server.host, server.port));
      assert.ok(socketCount() > socketsBefore);
      const raw = await stall(server);
      const calls = load(client, env.uniqueKey('down'));
      await sleep(50);
      await server.kill('SIGKILL');
      raw.close();
      // Issued while the client is still trying to reconnect.
      const waiting = load(client, env.uniqueKey('waiting'), 100);
      await allSettledOnce(calls);
      const errors = await allSettledOnce(waiting);
      assert.equal(errors.length, waiting.length);

      // Once the attempts are used up, every call is refused the same way.
      assert.ok(
        await env.eventually(async () => {
          try {
            await client.get('k');
            return false;
          } catch (error) {
            return error.message === MAX_ATTEMPTS;
          }
        }),
      );
      const later = load(client, env.uniqueKey('later'), 100);
      const refusals = await allSettledOnce(later);
      assert.equal(refusals.length, later.length);
      for (const error of refusals) assert.equal(error.message, MAX_ATTEMPTS);
      // The calls that waited for the reconnection end the same way.
      assert.ok(errors.some((error) => error.message === MAX_ATTEMPTS));

      // Stopped means idle: the pool burns (almost) no CPU over a second...
      const cpuBefore = process.cpuUsage();
      await sleep(1000);
      const cpu = process.cpuUsage(cpuBefore);
      assert.ok(cpu.user + cpu.system < 250_000, `${cpu.user + cpu.system} µs of CPU while idle`);
      // ...holds no socket...
      assert.ok(await env.eventually(() => socketCount() === socketsBefore), `${socketCount()} != ${socketsBefore}`);
      // ...and does not come back when the server does.
      await server.restart();
      await assert.rejects(client.get('k'), { code: 'GenericFailure', message: MAX_ATTEMPTS });
      assert.equal(socketCount(), socketsBefore);

      // Other clients of the process are unaffected.
      const other = await conn(Server.hostPort(server.host, server.port));
      assert.equal(await env.recovers(other, env.uniqueKey('other')), true);
      await other.quit();
      await client.quit().catch(() => {});
    } finally {
      await server.stop();
    }
  });
});
