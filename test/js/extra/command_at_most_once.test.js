'use strict';
// After a lost connection, command sends a written call again only when the
// server's command table flags it read-only; a server that refuses COMMAND
// INFO makes every command count as a write, and a cluster then refuses
// to guess where a command goes.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { command } = require('../../../extra.js');
const { startSwallowingProxy } = require('../fixtures/swallowing_proxy');

const UNKNOWN = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';

describe('command after a lost connection', env.needsServer, () => {
  let proxy;
  const user = env.uniqueKey('no-command-info').replace(/:/g, '-');
  before(async () => {
    proxy = await startSwallowingProxy(env.port);
    await rawCommand(env.port, 'ACL', 'SETUSER', user, 'on', '>secret', '~*', '&*', '+@all', '-command');
  });
  after(async () => {
    await proxy.close();
    await rawCommand(env.port, 'ACL', 'DELUSER', user);
  });

  for (const protocol of [2, 3]) {
    test(`a write rejects as unknown, a read is sent again (RESP${protocol})`, async () => {
      const client = await env.addon.conn(env.addon.Server.hostPort('127.0.0.1', proxy.port), undefined, undefined, undefined, protocol);
      try {
        const key = env.uniqueKey('once');
        // The table entries are learnt before any reply is lost.
        await command(client, 'INCR', key);
        await command(client, 'GET', key);
        proxy.swallow();
        await assert.rejects(command(client, 'INCR', key), { message: UNKNOWN });
        assert.equal(String(await rawCommand(env.port, 'GET', key)), '2');
        proxy.swallow();
        assert.equal(await command(client, 'GET', key), '2');
      } finally {
        await client.quit();
      }
    });
  }

  test('without COMMAND INFO, even a read counts as a write', async () => {
    const client = await env.addon.conn(env.addon.Server.hostPort('127.0.0.1', proxy.port), user, 'secret');
    try {
      const key = env.uniqueKey('unlearnt');
      assert.equal(await command(client, 'SET', key, 'v'), 'OK');
      proxy.swallow();
      await assert.rejects(command(client, 'GET', key), { message: UNKNOWN });
      assert.equal(await command(client, 'GET', key), 'v');
    } finally {
      await client.quit();
    }
  });
});

describe('a cluster without COMMAND INFO', env.needsCluster, () => {
  const user = env.uniqueKey('cluster-no-info').replace(/:/g, '-');
  before(async () => {
    for (const port of env.clusterPorts) await rawCommand(port, 'ACL', 'SETUSER', user, 'on', '>secret', '~*', '&*', '+@all', '-command');
  });
  after(async () => {
    for (const port of env.clusterPorts) await rawCommand(port, 'ACL', 'DELUSER', user);
  });

  test('rejects, naming the ACL permission needed', async () => {
    const nodes = env.clusterPorts.map((port) => [env.host, port]);
    const client = await env.addon.conn(env.addon.Server.cluster(nodes), user, 'secret');
    try {
      await assert.rejects(command(client, 'GET', env.uniqueKey('k')), (e) =>
        e.message.startsWith('Cluster Error: ') && e.message.includes('+command|info'));
      // The typed methods need no table.
      assert.equal(await client.get(env.uniqueKey('k')), null);
    } finally {
      await client.quit();
    }
  });
});
