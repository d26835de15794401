'use strict';
// The clients under test behind one small shape, each written in its own idiom:
//   get(key) -> string, getB(key) -> bytes, set(key, value), hset(key, field, value),
//   hmget(key, fields), zrangeWithScores(key, min, max, offset, count),
//   xaddBatch(key, entries) with entries as [[[field, value], ...], ...] sent as one
//   pipelined batch, close().
// Loading is lazy so that a missing package only affects its own column.

const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..');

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

async function connectKesta({host, port}) {
  const kesta = load(REPO_ROOT, 'the kesta add-on');
  if (typeof kesta.conn !== 'function' || typeof kesta.Server?.hostPort !== 'function') {
    throw new Unavailable('the kesta package does not export Server.hostPort and conn yet');
  }
  const client = await kesta.conn(kesta.Server.hostPort(host, port));
  return {
    get: (key) => client.get(key),
    getB: (key) => client.getB(key),
    set: (key, value) => client.set(key, value),
    hset: (key, field, value) => client.hset(key, field, value),
    hmget: (key, fields) => client.hmget(key, fields),
    zrangeWithScores: (key, min, max, offset, count) =>
      client.zrangebyscoreWithscore(key, {min, max, offset, limit: count}),
    xaddBatch: (key, entries) => client.xaddLi(key, entries),
    close: () => client.quit(),
  };
}

async function connectIoredis({host, port}, extraOptions) {
  const Redis = load('ioredis', 'ioredis');
  const client = new Redis({host, port, ...extraOptions});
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
    close: () => client.quit(),
  };
}

async function connectNodeRedis({host, port}) {
  const redis = load('redis', 'node-redis (package redis)');
  const client = redis.createClient({socket: {host, port}});
  let lastError = null;
  client.on('error', (err) => {
    lastError = err;
  });
  try {
    await client.connect();
  } catch (err) {
    throw lastError ?? err;
  }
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
    close: () => (typeof client.close === 'function' ? client.close() : client.quit()),
  };
}

const CONNECTORS = {
  'kesta': (target) => connectKesta(target),
  'ioredis': (target) => connectIoredis(target, {}),
  'ioredis-auto': (target) => connectIoredis(target, {enableAutoPipelining: true}),
  'node-redis': (target) => connectNodeRedis(target),
};

function connect(name, target) {
  const connector = CONNECTORS[name];
  if (!connector) throw new Error(`unknown client ${name}`);
  return connector(target);
}

module.exports = {connect, Unavailable, REPO_ROOT};
