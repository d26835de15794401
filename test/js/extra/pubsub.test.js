'use strict';
// subscribe() against real servers: what arrives, what the server holds
// after add/remove/close, refusals, lost connections and slow listeners.
// Publishing goes through a peer client on a connection of its own.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const Redis = require('ioredis');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { once } = require('node:events');
const path = require('node:path');

const env = require('../helpers/env');
const { startStandalone } = require('../../support/servers');
const { subscribe } = require('../../../extra.js');
const { collector: stampedCollector, sleep } = require('../helpers/messages');

const { conn, Server } = env.addon;

function connect(protocol, options) {
  return conn(env.standalone(), undefined, undefined, undefined, protocol, options);
}

// Messages as they came, compared whole: no time stamp.
const collector = () => stampedCollector({ stamped: false });

async function numsub(publisher, channel) {
  return Number((await publisher.pubsub('NUMSUB', channel))[1]);
}

describe('subscribe on one server', env.needsServer, () => {
  let publisher;
  before(() => {
    publisher = new Redis({ host: env.host, port: env.port, lazyConnect: false });
  });
  after(() => publisher.quit());

  for (const protocol of [2, 3]) {
    test(`RESP${protocol}: channels, patterns and shard channels, text and bytes`, async () => {
      const client = await connect(protocol);
      const name = env.uniqueKey('ch');
      const got = collector();
      const subscription = await subscribe(
        client,
        { channels: [name], patterns: [`${name}:p:*`], shardChannels: [Buffer.from(`${name}:s`)] },
        got.listener,
      );
      const binary = Buffer.from([0xff, 0x00, 0xfe]);
      await publisher.publish(name, 'text é');
      await publisher.publish(name, binary);
      await publisher.publish(`${name}:p:1`, 'by pattern');
      await publisher.spublish(`${name}:s`, 'by shard');
      // Commands on the client go on as they were.
      await client.set(name, 'v');
      assert.equal(await client.get(name), 'v');
      await got.until(4);
      assert.deepEqual(got.messages[0], { channel: name, message: 'text é', pattern: undefined, shard: false });
      // A Uint8Array as the methods' byte results are, not a Buffer.
      assert.equal(Object.getPrototypeOf(got.messages[1].message), Uint8Array.prototype);
      assert.equal(Object.getPrototypeOf(await client.getB(name)), Uint8Array.prototype);
      assert.deepEqual([...got.messages[1].message], [...binary]);
      assert.deepEqual(got.messages[2], { channel: `${name}:p:1`, message: 'by pattern', pattern: `${name}:p:*`, shard: false });
      assert.deepEqual(got.messages[3], { channel: `${name}:s`, message: 'by shard', pattern: undefined, shard: true });
      assert.equal(subscription.topics.channels[0], name);
      await subscription.close();
      assert.equal(await numsub(publisher, name), 0);
      await subscription.closed;
      await client.quit();
    });
  }

  test('two subscriptions on one name: one server subscription, each listener gets each message', async () => {
    const client = await connect(3);
    const name = env.uniqueKey('shared');
    const first = collector();
    const second = collector();
    const bytes = collector();
    const one = await subscribe(client, { channels: [name] }, first.listener);
    const two = await subscribe(client, { channels: [name] }, second.listener);
    const three = await subscribe(client, { channels: [name] }, bytes.listener, { bytes: true });
    assert.equal(await numsub(publisher, name), 1);
    await publisher.publish(name, 'both');
    await Promise.all([first.until(1), second.until(1), bytes.until(1)]);
    assert.equal(Object.getPrototypeOf(bytes.messages[0].message), Uint8Array.prototype);
    await one.close();
    await three.close();
    assert.equal(await numsub(publisher, name), 1);
    await publisher.publish(name, 'second only');
    await second.until(2);
    assert.equal(first.messages.length, 1);
    // add and remove on a live subscription.
    const other = `${name}:other`;
    await two.add({ channels: [other] });
    assert.deepEqual(two.topics.channels.sort(), [name, other].sort());
    await two.remove({ channels: [name] });
    assert.equal(await numsub(publisher, name), 0);
    await publisher.publish(other, 'added');
    await second.until(3);
    assert.equal(second.messages[2].channel, other);
    await client.quit();
    // quit ends every subscription quietly.
    await two.closed;
  });

  test('arguments are refused at once with InvalidArg, as command\'s are, before anything is sent', async () => {
    const client = await connect(3);
    const listener = () => {};
    // [topics, listener, options, what the message names]
    const cases = [
      [{}, listener, undefined, /at least one channel/],
      [{ channels: 'a' }, listener, undefined, /topics\.channels must be an array/],
      [{ channels: [1] }, listener, undefined, /topics\.channels must be an array/],
      [{ patterns: ['a', 2] }, listener, undefined, /topics\.patterns/],
      ['a', listener, undefined, /topics must be an object/],
      [['a'], listener, undefined, /topics must be an object/],
      [null, listener, undefined, /topics must be an object/],
      [{ channels: ['a'] }, 'not a function', undefined, /listener must be a function/],
      [{ channels: ['a'] }, undefined, undefined, /listener must be a function/],
      [{ channels: ['a'] }, listener, null, /options must be an object/],
      [{ channels: ['a'] }, listener, { maxPendign: 1024 }, /unknown option `maxPendign`/],
      [{ channels: ['a'] }, listener, { maxPending: 0 }, /options\.maxPending must be a positive number/],
      [{ channels: ['a'] }, listener, { onError: 'log' }, /options\.onError must be a function/],
      [{ channels: ['a'] }, listener, { bytes: 1 }, /options\.bytes must be a boolean/],
    ];
    for (const [topics, listen, options, message] of cases) {
      assert.throws(() => subscribe(client, topics, listen, options), (error) => {
        assert.ok(!(error instanceof TypeError));
        assert.ok(Object.hasOwn(error, 'code'));
        assert.equal(error.code, 'InvalidArg');
        assert.match(error.message, message);
        return true;
      });
    }
    assert.throws(() => subscribe({}, { channels: ['a'] }, listener), { code: 'InvalidArg', message: /Kesta object/ });
    const subscription = await subscribe(client, { channels: [env.uniqueKey('args')] }, listener);
    assert.throws(() => subscription.add({ channels: [3] }), { code: 'InvalidArg', message: /^add: / });
    assert.throws(() => subscription.remove(null), { code: 'InvalidArg', message: /^remove: / });
    await subscription.close();
    await client.quit();
    // A client that quit is no bad argument: the call rejects.
    await assert.rejects(subscribe(client, { channels: ['a'] }, listener), /Failed to send command to router/);
  });

  test('a client that subscribed is collected after close and quit, after quit alone, and after subscribing again', () => {
    const root = path.join(__dirname, '..', '..', '..');
    const out = spawnSync(process.execPath, ['--expose-gc', '-e', `
      const { conn, Server } = require(${JSON.stringify(path.join(root, 'index.js'))});
      const { subscribe } = require(${JSON.stringify(path.join(root, 'extra.js'))});
      const server = Server.hostPort(${JSON.stringify(env.host)}, ${env.port});
      const PER_WAY = 10;
      const ways = {
        'close, quit': async (client) => {
          await (await subscribe(client, { channels: ['gc-a'] }, () => {})).close();
        },
        'quit alone': async (client) => {
          await subscribe(client, { channels: ['gc-b'], patterns: ['gc-*'] }, () => {});
        },
        'again, close, quit': async (client) => {
          await (await subscribe(client, { channels: ['gc-c'] }, () => {})).close();
          const again = await subscribe(client, { channels: ['gc-c'] }, () => {});
          await again.close();
        },
      };
      const collected = Object.fromEntries(Object.keys(ways).map((way) => [way, 0]));
      // Held globally: a registry that is itself garbage reports nothing.
      globalThis.registry = new FinalizationRegistry((way) => { collected[way] += 1; });
      (async () => {
        for (const [way, run] of Object.entries(ways)) {
          for (let i = 0; i < PER_WAY; i += 1) {
            const client = await conn(server);
            globalThis.registry.register(client, way);
            await run(client);
            await client.quit();
          }
        }
        const all = () => Object.values(collected).every((n) => n >= PER_WAY - 1);
        for (let round = 0; round < 100 && !all(); round += 1) {
          await new Promise((resolve) => setTimeout(resolve, 10));
          globalThis.gc();
        }
        console.log(JSON.stringify(collected));
        process.exit(0);
      })();
    `], { cwd: root, env: process.env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(out.status, 0, out.stderr);
    // One of each may still be held by the last frames that touched it.
    for (const [way, count] of Object.entries(JSON.parse(out.stdout))) assert.ok(count >= 9, `${way}: ${count} of 10 collected`);
  });

  test('a listener that throws does not stop delivery; onError gets the error', async () => {
    const client = await connect(2);
    const name = env.uniqueKey('throws');
    const errors = [];
    const got = collector();
    await subscribe(
      client,
      { channels: [name] },
      (message) => {
        got.listener(message);
        throw new Error(`bad ${message.message}`);
      },
      { onError: (error) => errors.push(error.message) },
    );
    await publisher.publish(name, '1');
    await publisher.publish(name, '2');
    await got.until(2);
    assert.deepEqual(errors, ['bad 1', 'bad 2']);
    await client.quit();
  });

  test('NOPERM under an ACL that forbids the channel leaves nothing subscribed', async () => {
    const user = `kesta-pubsub-${process.pid}`;
    const name = env.uniqueKey('allowed');
    await publisher.call('ACL', 'SETUSER', user, 'on', '>pw-pubsub', '~*', '+@all', 'resetchannels', `&${name}`);
    try {
      const client = await conn(env.standalone(), user, 'pw-pubsub');
      await assert.rejects(subscribe(client, { channels: [name, 'forbidden'] }, () => {}), /NOPERM/);
      assert.equal(await numsub(publisher, name), 0);
      const got = collector();
      await subscribe(client, { channels: [name] }, got.listener);
      await publisher.publish(name, 'ok');
      await got.until(1);
      await client.quit();
    } finally {
      await publisher.call('ACL', 'DELUSER', user);
    }
  });

  for (const protocol of [2, 3]) {
    test(`RESP${protocol}: CLIENT KILL TYPE pubsub resubscribes and messages flow again`, async () => {
      const client = await connect(protocol, { pingInterval: 200 });
      const name = env.uniqueKey('kill');
      const got = collector();
      let resubscribed = 0;
      await subscribe(client, { channels: [name], patterns: [`${name}:*`] }, got.listener, {
        onResubscribe: () => {
          resubscribed += 1;
        },
      });
      await publisher.publish(name, 'before');
      await got.until(1);
      await publisher.client('KILL', 'TYPE', 'pubsub');
      assert.ok(await env.eventually(async () => resubscribed === 1 && (await numsub(publisher, name)) === 1));
      await publisher.publish(`${name}:x`, 'after');
      await got.until(2);
      assert.equal(got.messages[1].pattern, `${name}:*`);
      // An idle subscriber answers the health check (under RESP2 with a
      // pong array) and stays connected.
      await sleep(700);
      assert.equal(resubscribed, 1);
      assert.equal(await client.get(name), null);
      await client.quit();
    });
  }

  test('a policy that gives up rejects closed; the command connection is not stopped', async () => {
    const client = await connect(3, { reconnect: false });
    const name = env.uniqueKey('giveup');
    const subscription = await subscribe(client, { channels: [name] }, () => {});
    await publisher.client('KILL', 'TYPE', 'pubsub');
    await assert.rejects(subscription.closed, /IO Error|Canceled/);
    assert.equal(await numsub(publisher, name), 0);
    await client.set(name, 'still');
    assert.equal(await client.get(name), 'still');
    await client.quit();
  });

  test('10,000 GETs while 100,000 messages arrive', async (t) => {
    const client = await connect(3);
    const name = env.uniqueKey('load');
    const key = env.uniqueKey('get');
    await client.set(key, 'x');
    const gets = async () => {
      const started = process.hrtime.bigint();
      const calls = [];
      for (let i = 0; i < 10_000; i += 1) calls.push(client.get(key));
      const values = await Promise.all(calls);
      assert.ok(values.every((value) => value === 'x'));
      return 10_000 / (Number(process.hrtime.bigint() - started) / 1e9);
    };
    const quiet = await gets();
    const got = collector();
    await subscribe(client, { channels: [name] }, got.listener);
    const pipeline = publisher.pipeline();
    for (let i = 0; i < 100_000; i += 1) pipeline.publish(name, 'm'.repeat(100));
    const published = pipeline.exec();
    const busy = await gets();
    await published;
    await got.until(100_000, Infinity);
    t.diagnostic(`GETs per second: ${Math.round(quiet)} quiet, ${Math.round(busy)} while messages arrive`);
    await client.quit();
  });
  test('worker threads torn down and a process ending with subscriptions open', async () => {
    const root = path.join(__dirname, '..', '..', '..');
    const body = `
      const { conn, Server } = require(${JSON.stringify(path.join(root, 'index.js'))});
      const { subscribe } = require(${JSON.stringify(path.join(root, 'extra.js'))});
      (async () => {
        const client = await conn(Server.hostPort(${JSON.stringify(env.host)}, ${env.port}));
        await subscribe(client, { channels: ['teardown'] }, () => {});
        DONE();
      })();
    `;
    for (let i = 0; i < 3; i += 1) {
      const worker = new Worker(`const { parentPort } = require('node:worker_threads'); const DONE = () => parentPort.postMessage('ready'); ${body}`, { eval: true });
      await once(worker, 'message');
      await publisher.publish('teardown', 'while it goes');
      await worker.terminate();
    }
    const child = spawnSync(process.execPath, ['-e', `const DONE = () => setTimeout(() => process.exit(0), 50); ${body}`], {
      encoding: 'utf8',
      timeout: 30_000,
      env: process.env,
    });
    assert.equal(child.status, 0, child.stderr);
  });
});

describe('subscribe against a server of its own', env.needsServer, () => {
  test('a slow listener: what waits stays bounded, nothing is lost, delivery catches up', async (t) => {
    const server = await startStandalone();
    try {
      // A paused connection is not a silent one: the health check leaves it be.
      const client = await conn(Server.hostPort(server.host, server.port), undefined, undefined, undefined, undefined, {
        pingInterval: 50,
      });
      const name = 'slow';
      let received = 0;
      let resubscribed = 0;
      let peak = 0;
      const sub = await subscribe(
        client,
        { channels: [name] },
        () => {
          received += 1;
          // Far slower than the publisher: 2 ms per 64 messages.
          if (received % 64 === 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2);
          if (received % 1024 === 0) peak = Math.max(peak, process.memoryUsage().rss);
        },
        { maxPending: 1 << 20, onResubscribe: () => (resubscribed += 1) },
      );
      const start = process.memoryUsage().rss;
      const total = 100_000;
      // The publisher is another process, so that only the subscriber's
      // memory is in this one.
      const publisher = spawn(process.execPath, ['-e', `
        const Redis = require('ioredis');
        const redis = new Redis(${server.port}, ${JSON.stringify(server.host)});
        (async () => {
          for (let sent = 0; sent < ${total}; sent += 10000) {
            const pipeline = redis.pipeline();
            for (let i = 0; i < 10000; i += 1) pipeline.publish('slow', 'p'.repeat(100));
            await pipeline.exec();
          }
          await redis.quit();
        })();
      `], { stdio: 'inherit', cwd: path.join(__dirname, '..', '..', '..') });
      await once(publisher, 'exit');
      assert.ok(await env.eventually(() => received === total, 800, 25));
      assert.equal(resubscribed, 0);
      t.diagnostic(`peak RSS ${Math.round(peak / 1048576)} MiB (${Math.round(start / 1048576)} MiB before) for ${total} messages of 100 bytes`);
      await sub.close();
      await client.quit();
    } finally {
      await server.stop();
    }
  });

  test('a server restart with reconnect attempts Infinity: subscribed again once it is back', async () => {
    const server = await startStandalone();
    try {
      const client = await conn(Server.hostPort(server.host, server.port), undefined, undefined, undefined, 2, {
        reconnect: { attempts: Infinity, minDelay: 20, maxDelay: 200 },
      });
      const got = collector();
      let resubscribed = 0;
      await subscribe(client, { channels: ['restart'] }, got.listener, { onResubscribe: () => (resubscribed += 1) });
      await server.restart();
      const publisher = new Redis({ host: server.host, port: server.port });
      assert.ok(await env.eventually(async () => resubscribed > 0 && (await numsub(publisher, 'restart')) === 1, 400));
      await publisher.publish('restart', 'back');
      await got.until(1);
      await client.quit();
      await publisher.quit();
    } finally {
      await server.stop();
    }
  });
});
