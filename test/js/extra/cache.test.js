'use strict';
// conn's cache: reads answered from replies kept while the server tracks
// their keys. What reaches the server (MONITOR) shows which reads were
// answered; a second client's writes, the client's own writes, a killed
// connection and a moved slot each send the next read to the server.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { Monitor } = require('../helpers/monitor');
const { command, commandB, transaction, cacheStats } = require('../../../extra.js');
const { keysPerMaster, ownerOf, moveSlot } = require('../fixtures/cluster');
const { keySlot } = require('../../support/cluster_topology');

function cached(options = {}, server = env.standalone(), protocol = undefined, database = undefined) {
  return env.addon.conn(server, undefined, undefined, database, protocol, { cache: options });
}

// Flushes run in a database of their own, so that test files run beside
// this one keep their keys; the server's flush invalidation (a null key
// list) is the same for FLUSHDB and FLUSHALL.
const FLUSHED_DB = 7;

// How many commands named `name` with `key` among their words the server saw.
function seen(monitor, name, key) {
  return monitor.seen.filter((args) => args[0].toUpperCase() === name && args.includes(key)).length;
}

// Waits until MONITOR has shown a command written after everything before
// it (the monitor's own connection sees commands in the server's order).
async function settled(monitor, client) {
  const marker = env.uniqueKey('marker');
  await client.del([marker]);
  await monitor.next((args) => args.includes(marker));
}

describe('cache on one server', env.needsServer, () => {
  let client;
  let other;
  let monitor;
  before(async () => {
    client = await cached();
    other = await env.addon.conn(env.standalone());
    monitor = await Monitor.open(env.port);
  });
  after(async () => {
    monitor.close();
    await other.quit();
    await client.quit();
  });

  test('a second read of the same key is answered without the server', async () => {
    const key = env.uniqueKey('hit');
    await other.set(key, 'one');
    const before = cacheStats(client);
    assert.equal(await client.get(key), 'one');
    assert.equal(await client.get(key), 'one');
    assert.deepEqual(Buffer.from(await client.getB(key)), Buffer.from('one'));
    await settled(monitor, client);
    assert.equal(seen(monitor, 'GET', key), 1);
    const after = cacheStats(client);
    assert.equal(after.hits - before.hits, 2);
    assert.equal(after.misses - before.misses, 1);
    // A hit is still a Promise.
    assert.ok(client.get(key) instanceof Promise);
  });

  // [label, setup by the other client, the read, the change, the value after]
  const changes = [
    ['SET', (k) => other.set(k, 'old'), (k) => client.get(k), (k) => other.set(k, 'new'), 'new'],
    ['DEL', (k) => other.set(k, 'old'), (k) => client.get(k), (k) => other.del([k]), null],
    ['EXPIRE runs out', (k) => other.set(k, 'old'), (k) => client.get(k),
      async (k) => {
        await command(other, 'PEXPIRE', k, 1);
        // Expired keys are invalidated when the server notices them.
        await new Promise((resolve) => setTimeout(resolve, 5));
        await other.exist([k]);
      }, null],
    ['HSET', (k) => other.hset(k, 'f', 'old'), (k) => client.hget(k, 'f'), (k) => other.hset(k, 'f', 'new'), 'new'],
  ];
  for (const [label, setup, read, change, after] of changes) {
    test(`a second client's ${label} sends the next read to the server`, async () => {
      const key = env.uniqueKey(`change-${label}`);
      await setup(key);
      await read(key);
      assert.notEqual(await read(key), after);
      const invalidations = cacheStats(client).invalidations;
      await change(key);
      // The invalidation comes on the client's own connection; a round
      // trip on it lets it arrive first.
      assert.ok(await env.eventually(async () => cacheStats(client).invalidations > invalidations));
      assert.equal(await read(key), after);
    });
  }

  test('the client\'s own writes drop their keys at once', async () => {
    // [the other client's setup, this client's write, the read, what it must see]
    const writes = [
      [(k) => other.set(k, 'theirs'), (k) => client.set(k, 'mine'), (k) => client.get(k), 'mine'],
      [(k) => other.set(k, 'theirs'), (k) => client.del([k]), (k) => client.get(k), null],
      [(k) => other.hset(k, 'f', 'theirs'), (k) => client.hset(k, 'f', 'mine'), (k) => client.hget(k, 'f'), 'mine'],
      [(k) => other.set(k, 'theirs'), (k) => command(client, 'SET', k, 'mine'), (k) => client.get(k), 'mine'],
      [(k) => other.set(k, 'theirs'), (k) => transaction(client, [['SET', k, 'mine']]), (k) => client.get(k), 'mine'],
      [(k) => other.xaddLi(k, [[['f', 'v']]]), (k) => client.xaddLi(k, [[['f', 'v']]]), (k) => command(client, 'XLEN', k), 2],
      [(k) => command(other, 'XGROUP', 'CREATE', k, 'g', '0', 'MKSTREAM').then(() => other.xaddLi(k, [[['f', 'v']]])),
        (k) => client.xnext('g', 'c', 10, undefined, false, k), async (k) => (await command(client, 'XPENDING', k, 'g'))[0], 1],
    ];
    // Each name in the client's table first: a name not looked up yet drops everything.
    await command(client, 'XLEN', env.uniqueKey('warm'));
    await command(client, 'XPENDING', env.uniqueKey('warm'), 'g').catch(() => {});
    await command(client, 'SET', env.uniqueKey('warm'), 'v');
    for (const [setup, write, read, expected] of writes) {
      const key = env.uniqueKey('own');
      await setup(key);
      await read(key);
      await read(key);
      // Not awaited: the read right behind the write must not be answered
      // from before it.
      const written = write(key);
      const value = await read(key);
      await written;
      assert.equal(value, expected);
    }
  });

  test('a flush, by a second client or by this one, drops everything', async () => {
    const flushing = await cached({}, env.standalone(), undefined, FLUSHED_DB);
    const flusher = await env.addon.conn(env.standalone(), undefined, undefined, FLUSHED_DB);
    try {
      await command(flushing, 'FLUSHDB');  // the name in its table
      for (const flush of [() => command(flusher, 'FLUSHDB'), () => command(flushing, 'FLUSHDB')]) {
        const key = env.uniqueKey('flush');
        await flusher.set(key, 'old');
        await flushing.get(key);
        assert.equal(await flushing.get(key), 'old');
        await flush();
        assert.ok(await env.eventually(async () => cacheStats(flushing).entries === 0));
        assert.equal(await flushing.get(key), null);
      }
    } finally {
      await flusher.quit();
      await flushing.quit();
    }
  });

  test('a read through command keeps an entry of its own, never a typed one', async () => {
    const key = env.uniqueKey('shape');
    await other.hset(key, 'f', 'v');
    await command(client, 'SMEMBERS', env.uniqueKey('warm'));
    await command(client, 'HGET', env.uniqueKey('warm'), 'f');
    await command(client, 'HGET', key, 'f');
    assert.equal(await command(client, 'HGET', key, 'f'), 'v');
    await settled(monitor, client);
    assert.equal(seen(monitor, 'HGET', key), 1);
    // The typed read has an entry of its own shape: it reads from the server.
    assert.equal(await client.hget(key, 'f'), 'v');
    await settled(monitor, client);
    assert.equal(seen(monitor, 'HGET', key), 2);
    // A reply of another shape read by command stays command's.
    const set = env.uniqueKey('shape-set');
    await other.sadd(set, ['a', 'b']);
    const whole = await commandB(client, 'SMEMBERS', set);
    assert.equal(whole.length, 2);
    const typed = await client.smembers(set);
    assert.deepEqual(typed.map((m) => Buffer.from(m).toString()).sort(), ['a', 'b']);
    await settled(monitor, client);
    assert.equal(seen(monitor, 'SMEMBERS', set), 2);
  });

  test('reads that may not be answered again always go to the server', async () => {
    const key = env.uniqueKey('never');
    await other.sadd(key, ['a', 'b', 'c']);
    for (let i = 0; i < 2; i += 1) {
      await command(client, 'SRANDMEMBER', key);
      await command(client, 'TIME');
      await client.exist([key, `${key}:2`]);
      await command(client, 'MGET', key, `${key}:2`).catch(() => {});
    }
    await settled(monitor, client);
    assert.equal(seen(monitor, 'SRANDMEMBER', key), 2);
    assert.equal(seen(monitor, 'EXISTS', key), 2);
    assert.equal(seen(monitor, 'MGET', key), 2);
  });

  test('the typed reads that can hit', async () => {
    const key = env.uniqueKey('typed');
    await other.hset(key, { f: '1', g: '2' });
    const set = `${key}:set`;
    await other.sadd(set, ['a']);
    const zset = `${key}:z`;
    await other.zadd(zset, [['m', 1]]);
    const reads = [
      ['HGET', () => client.hget(key, 'f')],
      ['HGET', () => client.hgetB(key, 'g')],
      ['HEXISTS', () => client.hexist(key, 'f')],
      ['HMGET', () => client.hmget(key, ['f', 'g'])],
      ['HMGET', () => client.hmgetB(key, ['g'])],
      ['EXISTS', () => client.exist([key])],
      ['SMEMBERS', () => client.smembers(set)],
      ['SMISMEMBER', () => client.smismember(set, 'a')],
      ['SMISMEMBER', () => client.smismember(set, ['a', 'b'])],
      ['ZSCORE', () => client.zscore(zset, 'm')],
      ['ZRANGEBYSCORE', () => client.zrangebyscore(zset)],
      ['ZRANGEBYSCORE', () => client.zrangebyscoreWithscore(zset)],
      ['ZREVRANGEBYSCORE', () => client.zrevrangebyscore(zset)],
    ];
    const first = [];
    for (const [, read] of reads) first.push(await read());
    // MONITOR has shown every first read before the count is taken.
    await settled(monitor, client);
    const counts = reads.map(([name]) => name);
    const sent = (name) => monitor.seen.filter((a) => a[0].toUpperCase() === name && a.some((w) => w.startsWith(key))).length;
    const before = Object.fromEntries(counts.map((name) => [name, sent(name)]));
    for (let i = 0; i < reads.length; i += 1) assert.deepEqual(await reads[i][1](), first[i]);
    await settled(monitor, client);
    for (const name of counts) assert.equal(sent(name), before[name], name);
  });

  test('maxBytes holds under many distinct reads, the least recently used going first', async () => {
    const small = await cached({ maxBytes: 4 * 1024 * 1024 });
    try {
      const value = 'x'.repeat(1024);
      const keys = Array.from({ length: 20000 }, (_, i) => `${env.uniqueKey('bound')}:${i}`);
      for (let i = 0; i < keys.length; i += 1000) {
        await Promise.all(keys.slice(i, i + 1000).map((k) => other.set(k, value)));
      }
      for (let i = 0; i < keys.length; i += 1000) {
        const values = await Promise.all(keys.slice(i, i + 1000).map((k) => small.get(k)));
        assert.ok(values.every((v) => v === value));
        assert.ok(cacheStats(small).bytes <= 4 * 1024 * 1024);
      }
      const stats = cacheStats(small);
      assert.ok(stats.evictions > 0);
      assert.ok(stats.entries > 1000 && stats.entries < 4096, `entries ${stats.entries}`);
      // The newest stayed, the oldest went.
      const hits = stats.hits;
      await small.get(keys[keys.length - 1]);
      await small.get(keys[0]);
      assert.equal(cacheStats(small).hits, hits + 1);
      await Promise.all(keys.map((k, i) => (i % 1000 === 0 ? other.del(keys.slice(i, i + 1000)) : null)));
    } finally {
      await small.quit();
    }
  });

  test('ttl: an entry older than it reads from the server', async () => {
    // Long enough for two reads in a row on a slow (emulated) machine.
    const short = await cached({ ttl: 500 });
    try {
      const key = env.uniqueKey('ttl');
      await other.set(key, 'v');
      await short.get(key);
      await short.get(key);
      assert.equal(cacheStats(short).hits, 1);
      await new Promise((resolve) => setTimeout(resolve, 600));
      await short.get(key);
      assert.equal(cacheStats(short).hits, 1);
    } finally {
      await short.quit();
    }
  });

  test('a killed connection drops the cache; quit frees it', async () => {
    const victim = await cached();
    const key = env.uniqueKey('kill');
    await other.set(key, 'before');
    await victim.get(key);
    await victim.get(key);
    assert.equal(cacheStats(victim).entries, 1);
    const id = await command(victim, 'CLIENT', 'ID');
    await command(other, 'CLIENT', 'KILL', 'ID', String(id));
    assert.ok(await env.eventually(async () => cacheStats(victim).entries === 0));
    await other.set(key, 'after');
    assert.ok(await env.eventually(async () => {
      try {
        return (await victim.get(key)) === 'after';
      } catch {
        return false;
      }
    }));
    assert.equal(await victim.get(key), 'after');
    assert.ok(cacheStats(victim).entries > 0);
    await victim.quit();
    assert.equal(cacheStats(victim).entries, 0);
    assert.equal(cacheStats(victim).bytes, 0);
    await assert.rejects(victim.get(key));
  });

  test('CLIENT TRACKING is on only on the command connection', async () => {
    const id = await command(client, 'CLIENT', 'ID');
    const info = String(await command(other, 'CLIENT', 'LIST', 'ID', String(id)));
    assert.match(info, /flags=t/);
    // Without a cache, nothing changes.
    const plainId = await command(other, 'CLIENT', 'ID');
    const plain = String(await command(other, 'CLIENT', 'LIST', 'ID', String(plainId)));
    assert.doesNotMatch(plain, /flags=\S*t/);
    assert.deepEqual(cacheStats(other), { hits: 0, misses: 0, entries: 0, bytes: 0, evictions: 0, invalidations: 0 });
  });

  test('options: RESP2 and malformed values are refused', () => {
    assert.throws(() => cached({}, env.standalone(), 2), (error) => {
      assert.equal(error.code, 'InvalidArg');
      assert.match(error.message, /RESP3/);
      return true;
    });
    for (const bad of [true, { maxBytes: 10 }, { maxBytes: 2048.5 }, { ttl: -1 }, { other: 1 }]) {
      assert.throws(() => cached(bad), (error) => error.code === 'InvalidArg' && /cache/.test(error.message));
    }
  });
});

describe('cache on a cluster', env.needsCluster, () => {
  let client;
  let other;
  before(async () => {
    const nodes = env.clusterPorts.map((port) => [env.host, port]);
    client = await cached({}, env.addon.Server.cluster(nodes));
    other = await env.addon.conn(env.addon.Server.cluster(nodes));
  });
  after(async () => {
    await other.quit();
    await client.quit();
  });

  test('reads on every master hit and are invalidated by their own node', async () => {
    const keys = [...(await keysPerMaster('cache')).values()];
    assert.equal(keys.length, env.clusterPorts.length);
    for (const key of keys) {
      await other.set(key, 'one');
      assert.equal(await client.get(key), 'one');
    }
    const hits = cacheStats(client).hits;
    for (const key of keys) assert.equal(await client.get(key), 'one');
    assert.equal(cacheStats(client).hits, hits + keys.length);
    for (const key of keys) await other.set(key, 'two');
    assert.ok(await env.eventually(async () => cacheStats(client).entries === 0));
    for (const key of keys) assert.equal(await client.get(key), 'two');
    for (const key of keys) await other.del([key]);
  });

  test('a moved slot: what was kept from its old node is not served', async () => {
    const key = env.uniqueKey('moved');
    const slot = keySlot(key);
    const source = await ownerOf(slot);
    const target = env.clusterPorts.find((port) => port !== source);
    try {
      await other.set(key, 'before');
      await client.get(key);
      assert.equal(await client.get(key), 'before');
      await moveSlot(slot, source, target);
      await other.set(key, 'after');
      // The read goes to the old node, is redirected, and reads the new value.
      assert.ok(await env.eventually(async () => (await client.get(key)) === 'after'));
      assert.equal(await client.get(key), 'after');
    } finally {
      await moveSlot(slot, target, source);
      await other.del([key]);
    }
  });
});

describe('cache behind sentinels', () => {
  const { startSentinel } = require('../../support/sentinel');
  const { sentinel } = require('../../../extra.js');
  let deployment;
  before(async () => {
    deployment = await startSentinel();
  });
  after(async () => {
    if (deployment) await deployment.stop();
  });

  test('the master\'s connection tracks; a failover drops the cache', async () => {
    await deployment.waitReady();
    const client = await env.addon.conn(sentinel(deployment.nodes(), deployment.name), undefined, undefined,
      undefined, undefined, { cache: {}, reconnect: { attempts: 100, minDelay: 50, maxDelay: 200 } });
    try {
      const tracking = async () => String(await command(client, 'CLIENT', 'INFO')).includes('flags=t');
      assert.ok(await tracking());
      const key = env.uniqueKey('sentinel');
      await client.set(key, 'v');
      await client.get(key);
      await client.get(key);
      assert.equal(cacheStats(client).entries, 1);
      const old = await deployment.currentMaster();
      await deployment.failover();
      await deployment.waitMaster((port) => port !== old);
      assert.ok(await env.eventually(async () => cacheStats(client).entries === 0));
      assert.ok(await env.eventually(async () => {
        try {
          return (await client.get(key)) === 'v' && (await tracking());
        } catch {
          return false;
        }
      }));
    } finally {
      await client.quit();
    }
  });
});
