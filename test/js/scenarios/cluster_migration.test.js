'use strict';
// A cluster of this file's own that changes under load: a slot migrated
// while 10,000 writes run (ASK and MOVED followed, every write on the node
// that owns its key afterwards), then a master killed (its slots fail with
// a clear error, the others keep working).

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { Monitor } = require('../helpers/monitor');
const { RawConnection, rawCommand } = require('../helpers/resp');
const servers = require('../../support/servers');
const { keySlot } = require('../../support/cluster_topology');

const { conn, Server } = env.addon;
const bounded = { timeout: 180_000 };

async function nodeId(port) {
  return String(await rawCommand(port, 'CLUSTER', 'MYID'));
}

// slot -> port of its master, from one node's view.
async function owners(port) {
  const table = new Array(16384);
  for (const [from, to, master] of await rawCommand(port, 'CLUSTER', 'SLOTS')) {
    for (let slot = from; slot <= to; slot += 1) table[slot] = Number(master[1]);
  }
  return table;
}

// Reads every key from the node that owns it, on raw connections, pipelined.
async function readFromOwners(ports, expected) {
  const table = await owners(ports[0]);
  const byPort = new Map();
  for (const [key, value] of expected) {
    const port = table[keySlot(key)];
    if (!byPort.has(port)) byPort.set(port, []);
    byPort.get(port).push([key, value]);
  }
  const wrong = [];
  for (const [port, pairs] of byPort) {
    const raw = await RawConnection.open(port);
    try {
      const replies = await Promise.all(pairs.map(([key]) => raw.command('GET', key)));
      pairs.forEach(([key, value], i) => {
        const got = replies[i] instanceof Buffer ? replies[i].toString() : replies[i];
        if (got !== value) wrong.push(`${key} on ${port}: ${got}`);
      });
    } finally {
      raw.close();
    }
  }
  return wrong;
}

describe('a cluster under change', { ...bounded, concurrency: false }, () => {
  let deployment;
  let ports;

  before(async () => {
    deployment = await servers.start();
    ports = deployment.clusterPorts;
  });
  after(async () => {
    if (deployment) await deployment.stop();
  });

  for (const protocol of [3, 2]) {
    test(`a slot migrated while 10,000 writes run (RESP${protocol})`, bounded, async () => {
      const prefix = env.uniqueKey(`migrate${protocol}`);
      const tag = `{${prefix}:tag}`;
      const slot = keySlot(tag);
      const table = await owners(ports[0]);
      const source = table[slot];
      const target = ports.find((port) => port !== source);
      const [sourceId, targetId] = await Promise.all([nodeId(source), nodeId(target)]);

      const client = await conn(Server.cluster(ports.map((port) => [env.host, port])), null, null, null, protocol);
      const monitor = await Monitor.open(target);
      try {
        // One write in five goes to the migrating slot.
        const TOTAL = 10_000;
        const WINDOW = 200;
        const expected = new Map();
        let written = 0;
        const failures = [];
        const writer = (async () => {
          for (let from = 0; from < TOTAL; from += WINDOW) {
            const batch = [];
            for (let i = from; i < Math.min(from + WINDOW, TOTAL); i += 1) {
              const key = i % 5 === 0 ? `${tag}:${i}` : `${prefix}:${i}`;
              expected.set(key, `v${i}`);
              batch.push(client.set(key, `v${i}`).catch((error) => failures.push(`${key}: ${error.message}`)));
            }
            await Promise.all(batch);
            written += batch.length;
          }
        })();
        // Each step of the migration waits for the writes to move on, so that
        // writes run before, during and after every step.
        const progress = async (more) => {
          const goal = Math.min(written + more, TOTAL);
          await env.eventually(() => written >= goal, 2000, 5);
        };

        await progress(1000);
        assert.equal(await rawCommand(target, 'CLUSTER', 'SETSLOT', slot, 'IMPORTING', sourceId), 'OK');
        assert.equal(await rawCommand(source, 'CLUSTER', 'SETSLOT', slot, 'MIGRATING', targetId), 'OK');
        // A new key of the migrating slot is not on the source, so this write
        // is answered with ASK however far the background writes have got.
        const during = `${tag}:during`;
        expected.set(during, 'asked');
        await client.set(during, 'asked');
        // A batch encoded once: each entry's own bytes go again after ASKING
        // (one entry a Buffer, read element by element).
        const stream = `${tag}:stream`;
        await client.xaddLi(stream, [[['a', '1']], [['b', Buffer.from('2')]]]);
        await progress(1000);
        for (let round = 0; round < 1000; round += 1) {
          const keys = await rawCommand(source, 'CLUSTER', 'GETKEYSINSLOT', slot, 100);
          if (keys.length === 0) break;
          const moved = await rawCommand(source, 'MIGRATE', env.host, target, '', 0, 5000, 'KEYS', ...keys);
          assert.ok(!(moved instanceof Error), String(moved));
          if (round % 3 === 0) await progress(200);
        }
        await progress(500);
        for (const port of [target, source, ...ports.filter((p) => p !== source && p !== target)]) {
          assert.equal(await rawCommand(port, 'CLUSTER', 'SETSLOT', slot, 'NODE', targetId), 'OK');
        }
        await writer;

        assert.deepEqual(failures, []);
        assert.equal(written, TOTAL);
        assert.deepEqual(await readFromOwners(ports, expected), []);
        // New keys of the migrating slot were sent to the target after ASKING.
        assert.ok(monitor.seen.some((args) => args[0].toUpperCase() === 'ASKING'), 'no ASK was followed');
        // The slot now lives on the target, and the client uses it there.
        await client.xaddLi(stream, [[['c', '3']]]);
        const entries = await rawCommand(target, 'XRANGE', stream, '-', '+');
        assert.deepEqual(entries.map(([, fields]) => fields.map(String)), [['a', '1'], ['b', '2'], ['c', '3']]);
        const last = `${tag}:last`;
        await client.set(last, 'here');
        assert.equal(String(await rawCommand(target, 'GET', last)), 'here');
        assert.equal(await client.get(last), 'here');
      } finally {
        monitor.close();
        await client.quit();
      }
    });
  }

  test('a master killed: its slots fail with a clear error, the other slots keep working', bounded, async () => {
    // Without full coverage the other masters go on serving their slots.
    for (const port of ports) {
      assert.equal(await rawCommand(port, 'CONFIG', 'SET', 'cluster-require-full-coverage', 'no'), 'OK');
    }
    const victim = ports[2];
    const table = await owners(ports[0]);
    const prefix = env.uniqueKey('killed');
    const keys = { dead: [], alive: [] };
    for (let i = 0; keys.dead.length < 50 || keys.alive.length < 50; i += 1) {
      const key = `${prefix}:${i}`;
      (table[keySlot(key)] === victim ? keys.dead : keys.alive).push(key);
    }
    const client = await conn(Server.cluster(ports.map((port) => [env.host, port])));
    try {
      for (const key of [...keys.dead, ...keys.alive]) await client.set(key, 'before');

      const pid = Number(/process_id:(\d+)/.exec(String(await rawCommand(victim, 'INFO', 'server')))[1]);
      // Started by this file (servers.start above), so ours to kill.
      process.kill(pid, 'SIGKILL');

      let value = 'before';
      for (let round = 0; round < 3; round += 1) {
        const dead = await Promise.allSettled(keys.dead.map((key) => client.get(key)));
        for (const outcome of dead) {
          assert.equal(outcome.status, 'rejected');
          assert.equal(outcome.reason.code, 'GenericFailure');
          assert.match(outcome.reason.message, /^(Cluster Error: No connection serves slot \d+\.|IO Error: \S.*)$/);
        }
        const alive = await Promise.all(keys.alive.map((key) => client.get(key)));
        assert.deepEqual(new Set(alive), new Set([value]));
        value = `round ${round}`;
        await Promise.all(keys.alive.map((key) => client.set(key, value)));
      }
    } finally {
      await client.quit().catch(() => {});
    }
  });
});
