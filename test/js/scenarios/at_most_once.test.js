'use strict';
// Connections lost under load with 256 calls in flight: a write whose reply
// was lost is never applied twice behind the caller's back. Each HINCRBY adds
// 1 to a field of its own, so a field at 2 is a command sent twice. Lost twice
// ways: CLIENT KILL every 250 ms, and a proxy that cuts the stream in the
// middle of a reply every 250 ms.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { RawConnection } = require('../helpers/resp');
const { startStandalone } = require('../../support/servers');
const { startProxy } = require('../fixtures/proxy');

const { conn, Server } = env.addon;
const bounded = { timeout: 60_000 };
const UNKNOWN = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';
const IN_FLIGHT = 256;
const RUN_MS = 2_500;
const FAULT_EVERY_MS = 250;

// Forwards to `port`; cut() makes the next reply chunk of every connection
// go out half-way, then closes both sides.
async function startCuttingProxy(port) {
  let cuts = 0;
  const proxy = await startProxy({ host: '127.0.0.1', port }, (pair, chunk, drop) => {
    if (!pair.cut || chunk.length < 2) {
      pair.client.write(chunk);
      return;
    }
    cuts += 1;
    pair.client.write(chunk.subarray(0, chunk.length >> 1), drop);
  });
  return {
    port: proxy.port,
    cut() {
      for (const pair of proxy.pairs) pair.cut = true;
    },
    get cuts() {
      return cuts;
    },
    close: () => proxy.close(),
  };
}

// Keeps IN_FLIGHT calls running for RUN_MS while `fault` runs every 250 ms.
async function underFaults(client, fault) {
  const hash = env.uniqueKey('counters');
  const key = env.uniqueKey('string');
  const seen = { hincrby: new Map(), resolved: 0, rejected: { hincrby: 0, set: 0, get: 0 }, wrong: [] };
  let next = 0;
  const end = Date.now() + RUN_MS;
  const timer = setInterval(fault, FAULT_EVERY_MS);
  const worker = async () => {
    while (Date.now() < end) {
      const n = next;
      next += 1;
      const kind = ['hincrby', 'set', 'get'][n % 3];
      const field = `f${n}`;
      try {
        if (kind === 'hincrby') {
          const value = await client.hincrby(hash, field, 1);
          seen.hincrby.set(field, value);
        } else if (kind === 'set') {
          await client.set(key, `v${n}`);
        } else {
          await client.get(key);
        }
        seen.resolved += 1;
      } catch (error) {
        seen.rejected[kind] += 1;
        // A read may also run out of attempts; it never claims an unknown outcome.
        if (kind === 'get' ? error.message === UNKNOWN : error.message !== UNKNOWN) {
          seen.wrong.push(`${kind}: ${error.message}`);
        }
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  } finally {
    clearInterval(timer);
  }
  return { hash, seen };
}

// Counted on the server: the hash holds some 100,000 fields.
const FIELDS_NOT_AT_ONE = `
local all = redis.call('HGETALL', KEYS[1])
local odd = {}
for i = 1, #all, 2 do
  if all[i + 1] ~= '1' then odd[#odd + 1] = all[i] end
end
return {#all / 2, odd}`;

async function appliedTwice(port, hash, resolved) {
  const raw = await RawConnection.open(port);
  try {
    const [stored, odd] = await raw.command('EVAL', FIELDS_NOT_AT_ONE, 1, hash);
    const fields = odd.map(String);
    return { stored, twice: fields.length, twiceResolved: fields.filter((f) => resolved.has(f)).length };
  } finally {
    raw.close();
  }
}

function check(t, label, seen, counts, faults) {
  t.diagnostic(`${label}: ${faults} faults, ${seen.resolved} resolved, rejected ${JSON.stringify(seen.rejected)}, ` +
    `${counts.stored} fields stored, ${counts.twice} applied twice (${counts.twiceResolved} of them resolved)`);
  assert.ok(faults > 0, 'no fault happened');
  assert.ok(seen.resolved > 0, 'no call resolved');
  assert.deepEqual(seen.wrong.slice(0, 5), []);
  assert.equal(counts.twiceResolved, 0);
  assert.equal(counts.twice, 0);
  // Every resolved increment saw its own field go from nothing to 1.
  for (const value of seen.hincrby.values()) assert.equal(value, 1);
}

describe('nothing applied twice when connections are lost under load', { concurrency: false }, () => {
  test('CLIENT KILL every 250 ms', bounded, async (t) => {
    const server = await startStandalone();
    const killer = await RawConnection.open(server.port);
    const client = await conn(Server.hostPort(server.host, server.port));
    try {
      let kills = 0;
      const { hash, seen } = await underFaults(client, () => {
        killer.command('CLIENT', 'KILL', 'TYPE', 'normal', 'SKIPME', 'yes').then((n) => {
          if (typeof n === 'number') kills += n;
        });
      });
      const counts = await appliedTwice(server.port, hash, seen.hincrby);
      check(t, 'CLIENT KILL', seen, counts, kills);
      assert.equal(await env.recovers(client), true);
    } finally {
      await client.quit().catch(() => {});
      killer.close();
      await server.stop();
    }
  });

  test('a proxy cutting the stream mid-reply every 250 ms', bounded, async (t) => {
    const server = await startStandalone();
    const proxy = await startCuttingProxy(server.port);
    const client = await conn(Server.hostPort('127.0.0.1', proxy.port));
    try {
      const { hash, seen } = await underFaults(client, () => proxy.cut());
      const counts = await appliedTwice(server.port, hash, seen.hincrby);
      check(t, 'mid-reply cut', seen, counts, proxy.cuts);
      assert.equal(await env.recovers(client), true);
    } finally {
      await client.quit().catch(() => {});
      await proxy.close();
      await server.stop();
    }
  });
});
