'use strict';
// The conn options of the blocking connections: isolateBlocking moves an
// xnext with a block time off the connection the other calls share;
// without it, later calls wait behind it as before.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');
const { rawCommand } = require('./helpers/resp');

const { conn, Server } = env.addon;
const { needsServer, uniqueKey, standalone } = env;

const withOptions = (options) => conn(Server.hostPort('127.0.0.1', 1), undefined, undefined, undefined, undefined, options);

describe('blocking connection options are checked before anything connects', () => {
  for (const [what, options, pattern] of [
    ['blockingConnections of 0', { blockingConnections: 0 }, /`blockingConnections`: expected an integer from 1 to 1000/],
    ['blockingConnections fractional', { blockingConnections: 2.5 }, /`blockingConnections`/],
    ['blockingConnections as a string', { blockingConnections: '8' }, /`blockingConnections`/],
    ['blockingConnections past 1000', { blockingConnections: 1001 }, /`blockingConnections`/],
    ['isolateBlocking as a number', { isolateBlocking: 1 }, /`isolateBlocking`: expected a boolean/],
  ]) {
    test(what, () => {
      assert.throws(() => withOptions(options), { code: 'InvalidArg', message: pattern });
    });
  }
});

describe('xnext with a block time', needsServer, () => {
  const options = (extra) => [standalone(), undefined, undefined, undefined, undefined, extra];

  test('with isolateBlocking, 100 GETs resolve while it blocks; an entry wakes it', async () => {
    const key = uniqueKey('isolated');
    const client = await conn(...options({ isolateBlocking: true, commandTimeout: 100 }));
    try {
      assert.deepEqual(await client.xnext('g', 'r', null, null, false, key), []);
      let settled = false;
      const blocked = client.xnext('g', 'r', 1, 2000, false, key).finally(() => {
        settled = true;
      });
      await client.set(`${key}:other`, 'v');
      const gets = await Promise.all(Array.from({ length: 100 }, () => client.get(`${key}:other`)));
      assert.deepEqual(new Set(gets), new Set(['v']));
      assert.equal(settled, false);
      await rawCommand(env.port, 'XADD', key, '*', 'wake', 'up');
      const [[, [[, fields]]]] = await blocked;
      assert.deepEqual(fields.map((pair) => pair.map((bytes) => Buffer.from(bytes).toString())), [['wake', 'up']]);
      // Its block time is its own: a commandTimeout shorter than it does not cut it off.
      assert.deepEqual(await client.xnext('g', 'r', 1, 300, false, key), []);
    } finally {
      await client.quit();
    }
  });

  test('quit ends an isolated xnext as its block time would, and nothing is read for it', async () => {
    const key = uniqueKey('quit');
    const name = `kesta-quit-${process.pid}-${Date.now()}`;
    const client = await conn(...options({ isolateBlocking: true, name }));
    assert.deepEqual(await client.xnext('g', 'r', null, null, false, key), []);
    const blocked = client.xnext('g', 'r', 1, 0, false, key);
    // Blocked on the server once its connection is flagged so (the command
    // connection read last with XREADGROUP too).
    assert.ok(await env.eventually(async () => {
      const list = String(await rawCommand(env.port, 'CLIENT', 'LIST')).split('\n');
      return list.some((line) => line.includes(` name=${name} `) && line.includes(' cmd=xreadgroup ') && /flags=\S*b/.test(line));
    }));
    await client.quit();
    assert.deepEqual(await blocked, []);
    await rawCommand(env.port, 'XADD', key, '*', 'after', 'quit');
    const [[, , , , , pending]] = await rawCommand(env.port, 'XINFO', 'GROUPS', key);
    assert.equal(pending, 0);
  });

  test('a killed blocking connection: the read rejects with the unknown-outcome text, and events name its role', async () => {
    const key = uniqueKey('killed');
    const name = `kesta-kill-${process.pid}-${Date.now()}`;
    const events = [];
    const client = await conn(...options({ isolateBlocking: true, name, onEvent: (event) => events.push(event) }));
    try {
      assert.deepEqual(await client.xnext('g', 'r', null, null, false, key), []);
      const blocked = client.xnext('g', 'r', 1, 0, false, key);
      // Its rejection may come while the kill is still being answered.
      blocked.catch(() => {});
      let id;
      assert.ok(await env.eventually(async () => {
        const lines = String(await rawCommand(env.port, 'CLIENT', 'LIST')).split('\n');
        const line = lines.find((l) => l.includes(` name=${name} `) && l.includes(' cmd=xreadgroup ') && /flags=\S*b/.test(l));
        id = line && /^id=(\d+)/.exec(line)[1];
        return Boolean(id);
      }));
      await rawCommand(env.port, 'CLIENT', 'KILL', 'ID', id);
      await assert.rejects(blocked, {
        message: 'IO Error: Connection lost after the command was sent; it may or may not have been applied.',
      });
      assert.ok(await env.eventually(() => events.some((e) => e.type === 'disconnect' && e.role === 'blocking')));
      const roles = events.filter((e) => e.role === 'blocking').map((e) => e.type);
      assert.deepEqual(roles, ['connect', 'disconnect']);
      // The command connection was not touched.
      assert.equal(events.filter((e) => e.role === 'command' && e.type === 'disconnect').length, 0);
    } finally {
      await client.quit();
    }
  });

  test('without the option, a later call on the client waits behind it', async () => {
    const key = uniqueKey('shared');
    const client = await conn(standalone());
    try {
      assert.deepEqual(await client.xnext('g', 'r', null, null, false, key), []);
      const order = [];
      const blocked = client.xnext('g', 'r', 1, 300, false, key).then((result) => order.push('xnext') && result);
      const got = client.get(`${key}:other`).then(() => order.push('get'));
      assert.deepEqual(await blocked, []);
      await got;
      assert.deepEqual(order, ['xnext', 'get']);
    } finally {
      await client.quit();
    }
  });
});
