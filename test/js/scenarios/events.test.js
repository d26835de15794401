'use strict';
// conn's onEvent on servers this file owns: a restart, the end of the
// default reconnection, quit, a reshard, a throwing handler; and the
// `address` of errors that concern one node (refused, timed out, lost).

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { addon, eventually, uniqueKey } = require('../helpers/env');
const { startStandalone, freePort } = require('../../support/servers');
const { startCluster, keyPerSlot } = require('../../support/cluster_topology');

const { conn, Server } = addon;
const MAX_ATTEMPTS = 'Canceled: Max reconnection attempts reached.';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A client whose events gather in `events`.
async function watched(server, options = {}) {
  const events = [];
  const client = await conn(server, undefined, undefined, undefined, undefined, {
    ...options,
    onEvent: (event) => events.push(event),
  });
  return { client, events };
}

const types = (events) => events.map((event) => event.type);

describe('lifecycle events and addresses of one server', { timeout: 120_000, concurrency: false }, () => {
  let server;
  let at;
  let address;
  before(async () => {
    server = await startStandalone();
    at = () => Server.hostPort('127.0.0.1', server.port);
    address = `127.0.0.1:${server.port}`;
  });
  after(async () => {
    await server?.stop();
  });

  test('a restart under attempts: Infinity: disconnect, reconnecting (counted), connect', async () => {
    const { client, events } = await watched(at(), { reconnect: { attempts: Infinity, minDelay: 20, maxDelay: 100 } });
    // Events come on a road of their own: not ordered with conn's settling.
    assert.ok(await eventually(() => events.length >= 1));
    assert.deepEqual(events, [{ type: 'connect', address, role: 'command' }]);
    events.length = 0;
    await server.kill('SIGKILL');
    assert.ok(await eventually(() => events.filter((e) => e.type === 'reconnecting').length >= 3));
    await server.restart();
    assert.ok(await eventually(() => events.some((e) => e.type === 'connect')));
    const [lost, ...rest] = events;
    assert.equal(lost.type, 'disconnect');
    assert.equal(lost.address, address);
    assert.equal(lost.role, 'command');
    assert.ok(lost.error instanceof Error);
    assert.match(lost.error.message, /^IO Error: /);
    assert.equal(lost.error.address, address);
    const tries = rest.slice(0, -1);
    assert.deepEqual(rest.at(-1), { type: 'connect', address, role: 'command' });
    assert.deepEqual(tries.map((e) => e.type), tries.map(() => 'reconnecting'));
    assert.deepEqual(tries.map((e) => e.attempt), tries.map((_, i) => i + 1));
    for (const e of tries) {
      assert.equal(e.address, address);
      assert.ok(e.delay >= 20 && e.delay <= 100, `delay ${e.delay}`);
    }
    await client.set(uniqueKey('back'), 'v');
    await client.quit();
    assert.ok(await eventually(() => events.at(-1).type === 'stop'));
    assert.deepEqual(events.at(-1), { type: 'stop', error: undefined });
  });

  test('the default policy gives up: stop carries the error later calls get', async () => {
    const { client, events } = await watched(at());
    await server.kill('SIGKILL');
    assert.ok(await eventually(() => events.some((e) => e.type === 'stop')));
    const stop = events.at(-1);
    assert.equal(stop.type, 'stop');
    assert.equal(stop.error.message, MAX_ATTEMPTS);
    assert.deepEqual(types(events), ['connect', 'disconnect', ...Array(6).fill('reconnecting'), 'stop']);
    await assert.rejects(client.get(uniqueKey('after')), { message: MAX_ATTEMPTS });
    await server.restart();
  });

  test('a login refused after a loss: each reconnecting and the stop carry the cause', async () => {
    const { command } = require('../../../extra.js');
    const admin = await conn(at());
    const user = `kesta-events-${process.pid}`;
    await command(admin, 'ACL', 'SETUSER', user, 'on', '>pw-before', '~*', '+@all');
    try {
      const events = [];
      const client = await conn(at(), user, 'pw-before', undefined, undefined, {
        reconnect: { attempts: 3, minDelay: 10, maxDelay: 20 },
        onEvent: (event) => events.push(event),
      });
      await command(admin, 'ACL', 'SETUSER', user, 'resetpass', '>pw-after');
      await command(admin, 'CLIENT', 'KILL', 'USER', user);
      assert.ok(await eventually(() => events.some((e) => e.type === 'stop')));
      const tries = events.filter((e) => e.type === 'reconnecting');
      assert.equal(tries.length, 3);
      // The first is for the loss; the others for the refused login.
      assert.ok(tries[0].cause instanceof Error);
      for (const e of tries.slice(1)) assert.match(e.cause.message, /WRONGPASS/);
      const stop = events.at(-1);
      assert.equal(stop.type, 'stop');
      assert.equal(stop.error.message, MAX_ATTEMPTS);
      assert.match(stop.cause.message, /^Authentication Error: WRONGPASS/);
      await assert.rejects(client.get(uniqueKey('after')), { message: MAX_ATTEMPTS });
    } finally {
      await command(admin, 'ACL', 'DELUSER', user);
      await admin.quit();
    }
  });

  test('a refused connection names its address', async () => {
    const port = await freePort();
    await assert.rejects(conn(Server.hostPort('127.0.0.1', port)), (error) => {
      assert.match(error.message, /^IO Error: Os \{ code: \d+, kind: ConnectionRefused/);
      assert.equal(error.address, `127.0.0.1:${port}`);
      assert.ok(Object.hasOwn(error, 'address'));
      return true;
    });
  });

  test('a timed-out call names its address; a server error has none', async () => {
    const client = await conn(at(), undefined, undefined, undefined, undefined, { commandTimeout: 150 });
    const key = uniqueKey('wrongtype');
    await client.sadd(key, ['m']);
    await assert.rejects(client.get(key), (error) => !('address' in error));
    process.kill(server.pid, 'SIGSTOP');
    try {
      await assert.rejects(client.get(key), { message: 'Timeout Error: Command timed out.', address });
    } finally {
      process.kill(server.pid, 'SIGCONT');
    }
    await client.del([key]);
    await client.quit();
  });
});

describe('a throwing handler', () => {
  test('its error is uncaught, the client carries on, and the process still ends by itself', () => {
    const root = path.join(__dirname, '..', '..', '..');
    const script = `
      const { conn, Server } = require('./index.js');
      const seen = [];
      process.on('uncaughtException', (error) => seen.push(error.message));
      conn(Server.hostPort('127.0.0.1', ${Number(process.env.KESTA_REDIS_PORT) || 6379}), undefined, undefined, undefined, undefined,
        { onEvent: (event) => { throw new Error('handler threw at ' + event.type); } })
        .then(async (client) => {
          await client.set('kesta-test:events:throwing', 'v');
          const value = await client.get('kesta-test:events:throwing');
          await client.quit();
          setTimeout(() => console.log(JSON.stringify({ value, seen })), 50);
        });
    `;
    const out = spawnSync(process.execPath, ['-e', script], { cwd: root, env: process.env, encoding: 'utf8', timeout: 30_000 });
    assert.equal(out.status, 0, out.stderr);
    const { value, seen } = JSON.parse(out.stdout);
    assert.equal(value, 'v');
    assert.deepEqual(seen, ['handler threw at connect', 'handler threw at stop']);
  });
});

describe('cluster events and addresses', { timeout: 180_000, concurrency: false }, () => {
  let cluster;
  before(async () => {
    cluster = await startCluster({ masters: 3, replicas: 0 });
  });
  after(async () => {
    await cluster?.stop();
  });

  test('a reshard gives topology once the client sees the new map', async () => {
    const { client, events } = await watched(Server.cluster(cluster.seeds()));
    try {
      // Events come on a road of their own: not ordered with conn's settling.
      assert.ok(await eventually(() => events.length >= 3));
      assert.deepEqual(types(events), ['connect', 'connect', 'connect']);
      const before = await cluster.owners();
      const [from, to] = await cluster.masters();
      const tool = await cluster.reshard({ from: from.port, to: to.port, slots: 50 });
      await tool.done;
      const after = await cluster.owners();
      const moved = before.findIndex((port, slot) => port !== after[slot]);
      const key = keyPerSlot(uniqueKey('moved'))[moved];
      await client.set(key, 'v'); // MOVED, then the map is asked for again
      assert.ok(await eventually(() => events.some((e) => e.type === 'topology')));
      assert.deepEqual(events.find((e) => e.type === 'topology'), { type: 'topology', masters: 3 });
    } finally {
      await client.quit();
    }
  });

  test('a write in flight on a node that dies names that node', async () => {
    const client = await conn(Server.cluster(cluster.seeds()));
    try {
      const [victim] = await cluster.masters();
      const owners = await cluster.owners();
      const key = keyPerSlot(uniqueKey('lost'))[owners.indexOf(victim.port)];
      cluster.node(victim.port).signal('SIGSTOP');
      // Settled before the kill is awaited, maybe: caught from the start.
      const write = client.set(key, 'v').then(() => null, (error) => error);
      await sleep(100);
      await cluster.node(victim.port).kill('SIGKILL');
      const error = await write;
      assert.ok(error instanceof Error);
      assert.match(error.message, /^IO Error: /);
      assert.equal(error.address, `127.0.0.1:${victim.port}`);
    } finally {
      await client.quit().catch(() => {});
    }
  });
});

describe('without onEvent', () => {
  test('onEvent must be a function', () => {
    assert.throws(() => conn(Server.hostPort('127.0.0.1', 1), undefined, undefined, undefined, undefined, { onEvent: 'log' }),
      { code: 'InvalidArg', message: /`onEvent`/ });
  });
});
