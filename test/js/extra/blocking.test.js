'use strict';
// command() with blocking commands: they run on connections of their own,
// so the client's other calls never wait behind them; eight per node, quit
// unblocks them without a pop, a lost one's outcome is unknown, WAIT
// counts as blocking, and a cluster serves one on each master.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { keysPerMaster } = require('../fixtures/cluster');
const { command } = require('../../../extra.js');

const { conn, Server } = env.addon;
const UNKNOWN = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';

const named = (label) => `kesta-${label}-${process.pid}-${Date.now()}`;
const withName = (server, name, extra = {}) => conn(server, undefined, undefined, undefined, undefined, { name, ...extra });

// The ids of the connections called `name` whose command is `cmd`.
async function blockedIds(port, name, cmd = 'blpop') {
  const lines = String(await rawCommand(port, 'CLIENT', 'LIST')).split('\n');
  return lines.filter((line) => line.includes(` name=${name} `) && line.includes(` cmd=${cmd} `))
    .map((line) => /^id=(\d+)/.exec(line)[1]);
}

// Resolves once `count` of them are blocked (bounded polling, not a timed check).
async function awaitBlocked(port, name, count) {
  let ids = [];
  assert.ok(await env.eventually(async () => (ids = await blockedIds(port, name)).length >= count), `${count} blocked`);
  return ids;
}

describe('blocking commands through command()', env.needsServer, () => {
  test('BLPOP q 0 in flight while 10,000 GETs of the same client resolve', async () => {
    const name = named('pass');
    const key = env.uniqueKey('q');
    const client = await withName(env.standalone(), name);
    try {
      let settled = false;
      const pop = command(client, 'BLPOP', key, 0).finally(() => {
        settled = true;
      });
      await awaitBlocked(env.port, name, 1);
      await command(client, 'SET', `${key}:v`, 'x');
      const gets = await Promise.all(Array.from({ length: 10000 }, () => client.get(`${key}:v`)));
      assert.equal(gets.filter((v) => v === 'x').length, 10000);
      assert.equal(settled, false);
      await rawCommand(env.port, 'RPUSH', key, 'job');
      assert.deepEqual(await pop, [key, 'job']);
    } finally {
      await client.quit();
    }
  });

  test('nine BLPOPs with eight connections per node: the ninth waits, all nine resolve after nine pushes', async () => {
    const name = named('nine');
    const key = env.uniqueKey('q');
    const client = await withName(env.standalone(), name);
    try {
      const pops = Array.from({ length: 9 }, () => command(client, 'BLPOP', key, 0));
      await awaitBlocked(env.port, name, 8);
      assert.equal((await blockedIds(env.port, name)).length, 8);
      await rawCommand(env.port, 'RPUSH', key, ...Array.from({ length: 9 }, (_, i) => `v${i}`));
      const values = (await Promise.all(pops)).map(([, value]) => value).sort();
      assert.deepEqual(values, Array.from({ length: 9 }, (_, i) => `v${i}`));
    } finally {
      await client.quit();
    }
  });

  test('quit with a BLPOP in flight resolves it null and pops nothing', async () => {
    const name = named('quit');
    const key = env.uniqueKey('q');
    const client = await withName(env.standalone(), name);
    const pop = command(client, 'BLPOP', key, 0);
    await awaitBlocked(env.port, name, 1);
    await client.quit();
    assert.equal(await pop, null);
    await rawCommand(env.port, 'RPUSH', key, 'later');
    assert.equal(await rawCommand(env.port, 'LLEN', key), 1);
  });

  test('a blocking connection killed with CLIENT KILL rejects its call with the unknown-outcome text', async () => {
    const name = named('kill');
    const key = env.uniqueKey('q');
    const client = await withName(env.standalone(), name);
    try {
      // Its handler is attached at once: the rejection may come before the
      // reply to CLIENT KILL does.
      const popped = assert.rejects(command(client, 'BLPOP', key, 0), { message: UNKNOWN });
      const [id] = await awaitBlocked(env.port, name, 1);
      await rawCommand(env.port, 'CLIENT', 'KILL', 'ID', id);
      await popped;
      assert.equal(await command(client, 'PING'), 'PONG');
    } finally {
      await client.quit();
    }
  });

  test('XREADGROUP BLOCK with a group or consumer named like an option runs on a blocking connection', async () => {
    const name = named('xreadgroup');
    const key = env.uniqueKey('s');
    const client = await withName(env.standalone(), name, { commandTimeout: 50 });
    try {
      for (const [group, consumer] of [['streams', 'c1'], ['g', 'streams'], ['block', 'count']]) {
        await command(client, 'XGROUP', 'CREATE', key, group, '$', 'MKSTREAM');
        const read = command(client, 'XREADGROUP', 'GROUP', group, consumer, 'BLOCK', 5000, 'STREAMS', key, '>');
        assert.ok(await env.eventually(async () => (await blockedIds(env.port, name, 'xreadgroup')).length === 1), group);
        assert.equal(await command(client, 'PING'), 'PONG');
        await rawCommand(env.port, 'XADD', key, '*', 'f', group);
        assert.match(JSON.stringify(await read), new RegExp(`"f","${group}"`));
      }
    } finally {
      await client.quit();
    }
  });

  test('WAIT blocks without the flag and is not cut off by commandTimeout', async () => {
    const client = await withName(env.standalone(), named('wait'), { commandTimeout: 20 });
    try {
      // No replica answers: WAIT gives 0 once its 200 ms are over.
      const wait = command(client, 'WAIT', 1, 200);
      assert.equal(await command(client, 'PING'), 'PONG');
      assert.equal(await wait, 0);
    } finally {
      await client.quit();
    }
  });
});

describe('blocking commands through command() on a cluster', env.needsCluster, () => {
  test('a BLPOP blocked on each master while other calls resolve', async () => {
    const name = named('cluster');
    const keys = await keysPerMaster('blocking');
    const client = await withName(Server.cluster(env.clusterPorts.map((port) => [env.host, port])), name);
    try {
      const pops = [...keys].map(([, key]) => command(client, 'BLPOP', key, 0));
      for (const [port] of keys) await awaitBlocked(port, name, 1);
      for (const [, key] of keys) assert.equal(await client.get(key), null);
      for (const [, key] of keys) await command(client, 'RPUSH', key, 'v');
      assert.deepEqual(await Promise.all(pops), [...keys].map(([, key]) => [key, 'v']));
    } finally {
      await client.quit();
    }
  });
});

describe('blocking commands through command() behind sentinels', () => {
  const { startSentinel } = require('../../support/sentinel');
  const { sentinel } = require('../../../extra.js');
  let deployment;
  test('a BLPOP runs on a blocking connection to the master the sentinels name', async (t) => {
    deployment = await startSentinel({ password: 'sentinel-secret' });
    t.after(() => deployment.stop());
    const name = named('sentinel');
    const key = env.uniqueKey('q');
    const client = await conn(sentinel(deployment.nodes(), deployment.name, { password: 'sentinel-secret' }),
      undefined, undefined, undefined, undefined, { name });
    try {
      const pop = command(client, 'BLPOP', key, 0);
      await awaitBlocked(deployment.masterPort, name, 1);
      assert.equal(await client.get(key), null);
      await rawCommand(deployment.masterPort, 'RPUSH', key, 'job');
      assert.deepEqual(await pop, [key, 'job']);
    } finally {
      await client.quit();
    }
  });
});
