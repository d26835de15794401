'use strict';
// CLIENT KILL of the client's connection while a blocking read waits on it
// and while a pipelined batch is in flight: the calls settle once, the calls
// queued behind them too, and the client goes on working.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { RawConnection, rawCommand } = require('../helpers/resp');
const { track } = require('../helpers/settle');
const { startStandalone } = require('../../support/servers');

const { conn, Server } = env.addon;
const bounded = { timeout: 120_000 };
const KINDS = /^(IO Error|Canceled|Unknown Error|Protocol Error): /;

function assertCodedIfFailed(seen) {
  assert.equal(seen.settled, 1);
  if (seen.error) {
    assert.equal(seen.error.code, 'GenericFailure');
    assert.match(seen.error.message, KINDS);
  }
}

async function clientList(port) {
  const text = String(await rawCommand(port, 'CLIENT', 'LIST'));
  return text.trim().split('\n').map((line) => Object.fromEntries(
    line.trim().split(' ').map((field) => field.split(/=(.*)/s).slice(0, 2)),
  ));
}

// The ids of the connections doing `cmd` (lower case, as CLIENT LIST shows it).
async function connectionsDoing(port, cmd) {
  return (await clientList(port)).filter((c) => c.cmd === cmd).map((c) => c.id);
}

describe('CLIENT KILL of the connection in use', () => {
  for (const protocol of [2, 3]) {
    test(`during a blocking xnext (BLOCK 0) (RESP${protocol})`, bounded, async () => {
      const server = await startStandalone();
      const client = await conn(Server.hostPort(server.host, server.port), null, null, null, protocol);
      try {
        const key = env.uniqueKey('blocked');
        await client.xnext('g', 'c', 1, 1, false, key); // creates the group
        const read = track(client.xnext('g', 'c', 1, 0, false, key));
        let blocked = [];
        assert.ok(await env.eventually(async () => {
          blocked = await connectionsDoing(server.port, 'xreadgroup');
          return blocked.length === 1;
        }));
        // Queued behind the blocking read on the same connection.
        const behind = Array.from({ length: 20 }, (_, i) => track(client.get(`${key}:${i}`)));
        assert.equal(await rawCommand(server.port, 'CLIENT', 'KILL', 'ID', blocked[0]), 1);

        // A retried read blocks again on the new connection: an entry wakes it.
        const raw = await RawConnection.open(server.port);
        try {
          assert.ok(await env.eventually(async () => {
            if (read.seen.settled) return true;
            await raw.command('XADD', key, '*', 'f', 'v');
            return false;
          }));
        } finally {
          raw.close();
        }
        await read.done;
        assertCodedIfFailed(read.seen);
        if (!read.seen.error) {
          const [[stream, entries]] = read.seen.value;
          assert.equal(Buffer.from(stream).toString(), key);
          assert.equal(entries.length, 1);
        }
        await Promise.all(behind.map((call) => call.done));
        for (const call of behind) {
          assertCodedIfFailed(call.seen);
          if (!call.seen.error) assert.equal(call.seen.value, null);
        }
        assert.equal(await env.recovers(client), true);
        // The group survives: the next read gets the next entry.
        await rawCommand(server.port, 'XADD', key, '*', 'g', 'w');
        const next = await client.xnext('g', 'c', 10, 0, false, key);
        assert.ok(next.length === 1 && next[0][1].length >= 1);
      } finally {
        await client.quit().catch(() => {});
        await server.stop();
      }
    });

    test(`during an xaddLi batch (RESP${protocol})`, bounded, async () => {
      const server = await startStandalone();
      const client = await conn(Server.hostPort(server.host, server.port), null, null, null, protocol);
      try {
        const key = env.uniqueKey('batch');
        const [id] = (await clientList(server.port)).filter((c) => c.cmd !== 'client|list').map((c) => c.id);
        const entries = Array.from({ length: 5000 }, (_, i) => [['n', i], ['pad', 'x'.repeat(64)]]);
        const batch = track(client.xaddLi(key, entries));
        const others = Array.from({ length: 50 }, (_, i) => track(client.exist([`${key}:${i}`])));
        await rawCommand(server.port, 'CLIENT', 'KILL', 'ID', id);
        await batch.done;
        await Promise.all(others.map((call) => call.done));
        assertCodedIfFailed(batch.seen);
        for (const call of others) assertCodedIfFailed(call.seen);
        const length = await rawCommand(server.port, 'XLEN', key);
        // Resolved means every entry is there (a batch sent again may add
        // some twice); rejected means it said so.
        if (!batch.seen.error) assert.ok(length >= entries.length, `${length} entries`);
        assert.equal(await env.recovers(client), true);
        await client.xaddLi(key, [[['after', 1]]]);
        assert.equal(await rawCommand(server.port, 'XLEN', key), length + 1);
      } finally {
        await client.quit().catch(() => {});
        await server.stop();
      }
    });
  }
});
