'use strict';
// script() of kesta/extra: EVALSHA by the SHA-1 computed here, EVAL only
// where the server answers NOSCRIPT (after SCRIPT FLUSH too), the read-only
// calls, replies as command gives them, and each master of the cluster
// loading the script the first time a call runs there.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { Monitor } = require('../helpers/monitor');
const { keysPerMaster, clusterClient } = require('../fixtures/cluster');
const { command, script } = require('../../../extra.js');

// A source no other test loads, so the first call finds it missing.
const fresh = (body) => `-- ${env.uniqueKey('script')}\n${body}`;

// The names of the commands MONITOR saw carrying `marker`.
async function sentWith(monitor, client, marker, flushKey) {
  await command(client, 'SET', flushKey, 1);
  await monitor.withKey(flushKey);
  return monitor.seen.filter((args) => args.includes(marker)).map((args) => args[0].toUpperCase());
}

describe('script on one server', env.needsServer, () => {
  let client;
  let monitor;
  before(async () => {
    client = await env.addon.conn(env.standalone());
    monitor = await Monitor.open(env.port);
  });
  after(async () => {
    monitor.close();
    await client.quit();
  });

  test('EVALSHA first, EVAL on NOSCRIPT, EVALSHA alone once loaded, EVAL again after SCRIPT FLUSH', async () => {
    const marker = env.uniqueKey('marker');
    const source = fresh("return redis.call('INCRBY', KEYS[1], ARGV[1])");
    const counter = script(client, source);
    assert.equal(counter.sha, await command(client, 'SCRIPT', 'LOAD', source));
    await command(client, 'SCRIPT', 'FLUSH');
    const key = env.uniqueKey('counter');
    assert.equal(await counter.call([key], [marker.length]), marker.length);
    assert.equal(await counter.call([key], [1]), marker.length + 1);
    const flush = env.uniqueKey('flush');
    const first = await sentWith(monitor, client, key, flush);
    assert.deepEqual(first.filter((name) => name.startsWith('EVAL')), ['EVALSHA', 'EVAL', 'EVALSHA']);
    await command(client, 'SCRIPT', 'FLUSH');
    const read = script(client, fresh('return {KEYS[1], ARGV[1], 7, redis.error_reply("NOPE no")}'));
    for (let round = 0; round < 2; round += 1) {
      const [k, a, n, error] = await read.callRO([marker], ['é']);
      assert.deepEqual([k, a, n], [marker, 'é', 7]);
      assert.ok(error instanceof Error && /NOPE no/.test(error.message));
    }
    assert.deepEqual((await sentWith(monitor, client, marker, env.uniqueKey('flush')))
      .filter((name) => name.startsWith('EVAL')), ['EVALSHA_RO', 'EVAL_RO', 'EVALSHA_RO']);
    const [bytes] = await read.callB([marker], ['x']);
    assert.ok(bytes instanceof Uint8Array && Buffer.from(bytes).toString() === marker);
  });

  test('a write through callRO, a script error and bad arguments', async () => {
    const writer = script(client, fresh("return redis.call('SET', KEYS[1], 'x')"));
    await assert.rejects(writer.callRO([env.uniqueKey('ro')]), /Write commands are not allowed from read-only scripts/);
    await assert.rejects(script(client, fresh('return redis.call("NOSUCH")')).call(), /Unknown (Redis )?command called from script/i);
    await assert.rejects(script(client, fresh('syntax error here')).call(), /Error compiling script/);
    assert.throws(() => script(client, 42), (e) => e.code === 'InvalidArg');
    assert.throws(() => writer.call('k'), (e) => e.code === 'InvalidArg' && /keys must be an array/.test(e.message));
    assert.throws(() => writer.call([{}]), (e) => e.code === 'InvalidArg');
    assert.equal(script(client, Buffer.from('return 1')).sha, script(client, 'return 1').sha);
  });
});

describe('script on a cluster', env.needsCluster, () => {
  test('a call routed by its key loads the script on each master it reaches', async () => {
    const client = await clusterClient(3);
    try {
      const source = fresh("redis.call('SET', KEYS[1], ARGV[1]) return redis.call('GET', KEYS[1])");
      const setter = script(client, source);
      const keys = await keysPerMaster('script');
      for (const port of keys.keys()) assert.deepEqual(await rawCommand(port, 'SCRIPT', 'EXISTS', setter.sha), [0]);
      for (const [port, key] of keys) {
        assert.equal(await setter.call([key], [port]), String(port));
        assert.equal(String(await rawCommand(port, 'GET', key)), String(port));
        await assert.rejects(setter.callRO([key], [1]), /Write commands are not allowed/);
      }
      for (const port of keys.keys()) assert.deepEqual(await rawCommand(port, 'SCRIPT', 'EXISTS', setter.sha), [1]);
    } finally {
      await client.quit();
    }
  });
});
