'use strict';
// The clients under test behind one small shape, each written in its own idiom:
//   get(key) -> string, getB(key) -> bytes, set(key, value), hset(key, field, value),
//   hmget(key, fields), zrangeWithScores(key, min, max, offset, count),
//   xaddBatch(key, entries) with entries as [[[field, value], ...], ...] sent as one
//   pipelined batch, subscribe(channel, onMessage) -> unsubscribe() on a
//   connection of its own, close().
// A target is {host, port}, plus `cluster: [[host, port], ...]` for a cluster and
// `tls: {ca, plainPort}` for a TLS server (plainPort: a plain server for the probe below).
// Loading is lazy so that a missing package only affects its own column.

const path = require('node:path');
const {checkDeadline} = require('./window');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const TLS_PROBE_MS = 3000;

class Unavailable extends Error {
  constructor(message) {
    super(message);
    this.unavailable = true;
  }
}

function load(id, what) {
  try {
    return require(id);
  } catch (err) {
    throw new Unavailable(`${what} could not be loaded: ${err.message.split('\n')[0]}`);
  }
}

function withTimeout(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve({timedOut: true}), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A build that ignores the TLS option connects in clear text to a plain server;
// one that honours it cannot, so the probe tells the two apart without a version check.
async function kestaTakesTls(kesta, target) {
  const options = {tls: {ca: target.tls.ca}};
  let attempt;
  try {
    attempt = kesta.conn(kesta.Server.hostPort(target.host, target.tls.plainPort), null, null, null, null, options);
  } catch {
    return false;
  }
  const outcome = await withTimeout(attempt.then((client) => ({client}), (error) => ({error})), TLS_PROBE_MS);
  if (outcome.client) {
    await outcome.client.quit().catch(() => {});
    return false;
  }
  return true;
}

// kesta/extra's generic command, loaded when a workload first uses it.
let kestaCommand = null;
function extraCommand() {
  if (kestaCommand) return kestaCommand;
  const extra = load(path.join(REPO_ROOT, 'extra.js'), 'kesta/extra');
  if (typeof extra.command !== 'function') throw new Unavailable('this kesta has no kesta/extra command yet');
  kestaCommand = extra.command;
  return kestaCommand;
}

function kestaShape(client) {
  return {
    cacheStats: () => load(path.join(REPO_ROOT, 'extra.js'), 'kesta/extra').cacheStats(client),
    get: (key) => client.get(key),
    getB: (key) => client.getB(key),
    set: (key, value) => client.set(key, value),
    hset: (key, field, value) => client.hset(key, field, value),
    hmget: (key, fields) => client.hmget(key, fields),
    zrangeWithScores: (key, min, max, offset, count) =>
      client.zrangebyscoreWithscore(key, {min, max, offset, limit: count}),
    xaddBatch: (key, entries) => client.xaddLi(key, entries),
    command: (name, ...args) => extraCommand()(client, name, ...args),
    subscribe: async (channel, onMessage) => {
      const {subscribe} = load(path.join(REPO_ROOT, 'extra.js'), 'kesta/extra');
      const subscription = await subscribe(client, {channels: [channel]}, (event) => onMessage(event.message));
      return () => subscription.close();
    },
    blockedPop: (key) => extraCommand()(client, 'BLPOP', key, 0),
    // Every key matching, on every master: how many were yielded.
    scanAll: async ({match, count}, deadline) => {
      const {scan} = load(path.join(REPO_ROOT, 'extra.js'), 'kesta/extra');
      if (typeof scan !== 'function') throw new Unavailable('this kesta has no scan in kesta/extra yet');
      let seen = 0;
      for await (const key of scan(client, {match, count})) {
        if ((++seen & 1023) === 0) checkDeadline(deadline);
        void key;
      }
      return seen;
    },
    close: () => client.quit(),
  };
}

// KESTA_BENCH_TRACED=1 prices a subscriber of the call channels, one that
// does nothing with what it is given.
function subscribeTracing() {
  const dc = require('node:diagnostics_channel');
  if (typeof dc.tracingChannel !== 'function') throw new Unavailable('skipped: no TracingChannel on this node');
  const ignore = () => {};
  const handlers = {start: ignore, end: ignore, asyncStart: ignore, asyncEnd: ignore, error: ignore};
  for (const name of ['kesta:command', 'kesta:batch']) dc.tracingChannel(name).subscribe(handlers);
}

async function connectKesta(target) {
  const kesta = load(REPO_ROOT, 'the kesta add-on');
  if (process.env.KESTA_BENCH_TRACED === '1') subscribeTracing();
  if (typeof kesta.conn !== 'function' || typeof kesta.Server?.hostPort !== 'function') {
    throw new Unavailable('the kesta package does not export Server.hostPort and conn yet');
  }
  if (target.cluster) {
    return kestaShape(await kesta.conn(kesta.Server.cluster(target.cluster)));
  }
  if (target.tls) {
    if (!(await kestaTakesTls(kesta, target))) throw new Unavailable('skipped: no TLS in this build');
    const server = kesta.Server.hostPort(target.host, target.port);
    return kestaShape(await kesta.conn(server, null, null, null, null, {tls: {ca: target.tls.ca}}));
  }
  // KESTA_BENCH_CALL_STACK=1 prices conn's callStack option; KESTA_BENCH_CACHE=0 runs a
  // caching workload without the cache.
  const options = process.env.KESTA_BENCH_CALL_STACK === '1' ? {callStack: true} : undefined;
  if (target.cache && process.env.KESTA_BENCH_CACHE !== '0') {
    return kestaShape(await kesta.conn(kesta.Server.hostPort(target.host, target.port), null, null, null, 3, {...options, cache: {}}));
  }
  return kestaShape(await kesta.conn(kesta.Server.hostPort(target.host, target.port), null, null, null, null, options));
}

async function connectIoredis(target, extraOptions) {
  const Redis = load('ioredis', 'ioredis');
  let client;
  if (target.cluster) {
    client = new Redis.Cluster(target.cluster.map(([host, port]) => ({host, port})), extraOptions);
  } else {
    const tls = target.tls ? {tls: {ca: target.tls.ca}} : {};
    client = new Redis({host: target.host, port: target.port, ...tls, ...extraOptions});
  }
  let lastError = null;
  client.on('error', (err) => {
    lastError = err;
  });
  try {
    await client.ping();
  } catch (err) {
    client.disconnect();
    throw lastError ?? err;
  }
  let blocker = null;
  return {
    get: (key) => client.get(key),
    getB: (key) => client.getBuffer(key),
    set: (key, value) => client.set(key, value),
    hset: (key, field, value) => client.hset(key, field, value),
    hmget: (key, fields) => client.hmget(key, fields),
    zrangeWithScores: (key, min, max, offset, count) =>
      client.zrangebyscore(key, min, max, 'WITHSCORES', 'LIMIT', offset, count),
    xaddBatch: async (key, entries) => {
      const pipeline = client.pipeline();
      for (const fields of entries) pipeline.xadd(key, '*', ...fields.flat());
      const results = await pipeline.exec();
      for (const [err] of results) if (err) throw err;
    },
    command: (name, ...args) => client.call(name, ...args),
    // A scanStream per master, as ioredis documents for a cluster, all at once.
    scanAll: async ({match, count}, deadline) => {
      const nodes = target.cluster ? client.nodes('master') : [client];
      let seen = 0;
      await Promise.all(nodes.map((node) => new Promise((resolve, reject) => {
        const stream = node.scanStream({match, count});
        stream.on('data', (keys) => {
          seen += keys.length;
          if (Date.now() > deadline) stream.destroy(new Error('time limit reached'));
        });
        stream.on('end', resolve);
        stream.on('error', reject);
      })));
      return seen;
    },
    // A subscribed ioredis client takes no other commands: a second one.
    subscribe: async (channel, onMessage) => {
      const subscriber = client.duplicate();
      subscriber.on('error', () => {});
      subscriber.on('message', (_channel, message) => onMessage(message));
      await subscriber.subscribe(channel);
      return () => subscriber.quit();
    },
    // A blocking command holds its connection: a duplicate takes them all.
    blockedPop: (key) => {
      blocker ??= client.duplicate();
      return blocker.blpop(key, 0);
    },
    close: async () => {
      if (blocker) await blocker.quit();
      await client.quit();
    },
  };
}

async function connectNodeRedis(target) {
  const redis = load('redis', 'node-redis (package redis)');
  let client;
  if (target.cluster) {
    client = redis.createCluster({rootNodes: target.cluster.map(([host, port]) => ({socket: {host, port}}))});
  } else {
    const tls = target.tls ? {tls: true, ca: target.tls.ca} : {};
    // Its client-side cache needs RESP3; maxEntries 0 is no bound.
    const cache = target.cache ? {RESP: 3, clientSideCache: {ttl: 0, maxEntries: 0}} : {};
    client = redis.createClient({socket: {host: target.host, port: target.port, ...tls}, ...cache});
  }
  let lastError = null;
  client.on('error', (err) => {
    lastError = err;
  });
  try {
    await client.connect();
  } catch (err) {
    throw lastError ?? err;
  }
  let blocker = null;
  // v5 and later map reply types per client view; v4 takes per-call options.
  let getB;
  if (redis.RESP_TYPES && typeof client.withTypeMapping === 'function') {
    const bytes = client.withTypeMapping({[redis.RESP_TYPES.BLOB_STRING]: Buffer});
    getB = (key) => bytes.get(key);
  } else {
    const options = redis.commandOptions({returnBuffers: true});
    getB = (key) => client.get(options, key);
  }
  return {
    cacheStats: client.clientSideCache
      ? () => {
        const stats = client.clientSideCache.stats();
        return {hits: stats.hitCount, misses: stats.missCount};
      }
      : undefined,
    get: (key) => client.get(key),
    getB,
    set: (key, value) => client.set(key, value),
    hset: (key, field, value) => client.hSet(key, field, value),
    hmget: (key, fields) => client.hmGet(key, fields),
    zrangeWithScores: (key, min, max, offset, count) =>
      client.zRangeByScoreWithScores(key, min, max, {LIMIT: {offset, count}}),
    xaddBatch: async (key, entries) => {
      const multi = client.multi();
      for (const fields of entries) multi.xAdd(key, '*', Object.fromEntries(fields));
      await multi.execAsPipeline();
    },
    command: (name, ...args) => client.sendCommand([name, ...args.map(String)]),
    // scanIterator: on a cluster every master, one after another; v5 and
    // later yield pages, v4 single keys.
    scanAll: async ({match, count}, deadline) => {
      let seen = 0;
      for await (const page of client.scanIterator({MATCH: match, COUNT: count})) {
        seen += Array.isArray(page) ? page.length : 1;
        checkDeadline(deadline);
      }
      return seen;
    },
    subscribe: async (channel, onMessage) => {
      const subscriber = client.duplicate();
      subscriber.on('error', () => {});
      await subscriber.connect();
      await subscriber.subscribe(channel, (message) => onMessage(message));
      return () => (typeof subscriber.close === 'function' ? subscriber.close() : subscriber.quit());
    },
    // Blocking calls go to a second client, as the documentation asks.
    blockedPop: async (key) => {
      blocker ??= client.duplicate().on('error', () => {}).connect();
      return (await blocker).blPop(key, 0);
    },
    close: async () => {
      const closeOne = (c) => (typeof c.close === 'function' ? c.close() : c.quit());
      if (blocker) await closeOne(await blocker);
      await closeOne(client);
    },
  };
}

// kesta-w2 is the same add-on; the parent runs it with KESTA_WORKER_THREADS=2, and
// kesta-base with KESTA_ADDON naming the baseline build.
const CONNECTORS = {
  'kesta': (target) => connectKesta(target),
  'kesta-w2': (target) => connectKesta(target),
  'kesta-base': (target) => connectKesta(target),
  'kesta-traced': (target) => connectKesta(target),
  'ioredis': (target) => connectIoredis(target, {}),
  'ioredis-auto': (target) => connectIoredis(target, {enableAutoPipelining: true}),
  'node-redis': (target) => connectNodeRedis(target),
};

function connect(name, target) {
  const connector = CONNECTORS[name];
  if (!connector) throw new Error(`unknown client ${name}`);
  // A workload with a process of its own (pubsub's publisher) needs the address.
  // `fresh` makes another client of the same kind, for a workload that times new ones.
  return connector(target).then((shape) => Object.assign(shape, {target, fresh: () => connect(name, target)}));
}

module.exports = {connect, Unavailable, REPO_ROOT, load};
