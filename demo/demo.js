'use strict';
// A short tour of the client against one Redis server: strings and keys,
// sets, hashes, sorted sets and their ranges, streams and functions.
// Uses REDIS_HOST / REDIS_PORT when given; otherwise starts its own
// redis-server on a free loopback port and stops it at the end.

const { inspect } = require('node:util');
const { startStandalone } = require('../test/support/servers.js');

const show = (value) => inspect(value, { colors: process.stdout.isTTY, depth: 8 });

// Byte results (Uint8Array) shown as the text they hold, marked as bytes.
class Bytes {
  constructor(bytes) {
    this.text = Buffer.from(bytes).toString();
  }
  [inspect.custom]() {
    return `<bytes ${JSON.stringify(this.text)}>`;
  }
}
const readable = (value) =>
  value instanceof Uint8Array ? new Bytes(value) : Array.isArray(value) ? value.map(readable) : value;

// A function library for the tour; loaded only on the demo's own server.
const LIBRARY = `#!lua name=kestademo
redis.register_function('demo_add', function(keys, args)
  return redis.call('INCRBY', keys[1], args[1])
end)
redis.register_function{function_name = 'demo_greet', flags = {'no-writes'},
  callback = function(keys, args) return 'hello ' .. args[1] end}`;

async function tour(kesta, prefix, { functions }) {
  const key = `${prefix}:greeting`;
  const counter = `${prefix}:visits`;
  const tags = `${prefix}:tags`;
  const user = `${prefix}:user`;
  const board = `${prefix}:board`;
  const events = `${prefix}:events`;
  const steps = [
    [`set(${show(key)}, 'hello')`, () => kesta.set(key, 'hello')],
    [`get(${show(key)})`, () => kesta.get(key)],
    [`getB(${show(key)})`, () => kesta.getB(key)],
    [`get(${show(`${prefix}:missing`)})`, () => kesta.get(`${prefix}:missing`)],
    [`setex(${show(counter)}, 42, 60)`, () => kesta.setex(counter, 42, 60)],
    [`exist([${show(key)}, ${show(counter)}])`, () => kesta.exist([key, counter])],
    [`expire(${show(key)}, 120)`, () => kesta.expire(key, 120)],
    [`del([${show(key)}, ${show(counter)}])`, () => kesta.del([key, counter])],
    [`exist(${show(key)})`, () => kesta.exist(key)],

    [`sadd(${show(tags)}, ['red', 'blue', 'red'])`, () => kesta.sadd(tags, ['red', 'blue', 'red'])],
    [`smembers(${show(tags)})`, () => kesta.smembers(tags)],
    [`smismember(${show(tags)}, ['red', 'green'])`, () => kesta.smismember(tags, ['red', 'green'])],

    [`hset(${show(user)}, { name: 'Ada', visits: 1 })`, () => kesta.hset(user, { name: 'Ada', visits: 1 })],
    [`hincr(${show(user)}, 'visits')`, () => kesta.hincr(user, 'visits')],
    [`hmget(${show(user)}, ['name', 'visits', 'email'])`, () => kesta.hmget(user, ['name', 'visits', 'email'])],
    [`hset(${show(user)}, 'name')  // no value: HDEL`, () => kesta.hset(user, 'name')],
    [`hget(${show(user)}, 'name')`, () => kesta.hget(user, 'name')],

    [`zadd(${show(board)}, { ada: 3, bob: 1 })`, () => kesta.zadd(board, { ada: 3, bob: 1 })],
    [`zincrby(${show(board)}, 'bob', 2.5)`, () => kesta.zincrby(board, 'bob', 2.5)],
    [`zscore(${show(board)}, 'eve')`, () => kesta.zscore(board, 'eve')],
    [`zrangebyscoreWithscore(${show(board)}, { min: 2 })`, () => kesta.zrangebyscoreWithscore(board, { min: 2 })],
    [`zrevrangebyscore(${show(board)}, { limit: 1 })`, () => kesta.zrevrangebyscore(board, { limit: 1 })],

    [`xaddLi(${show(events)}, [[['type', 'login']], [['type', 'logout']]])`, () => kesta.xaddLi(events, [[['type', 'login']], [['type', 'logout']]])],
    [`xnext('workers', 'w1', 10, null, false, ${show(events)})`, () => kesta.xnext('workers', 'w1', 10, null, false, events)],
    [`xnext('workers', 'w1', 10, 100, false, ${show(events)})  // nothing new`, () => kesta.xnext('workers', 'w1', 10, 100, false, events)],
  ];
  if (functions) {
    steps.push(
      ['fnload(LIBRARY)', () => kesta.fnload(LIBRARY)],
      [`fnum('demo_add', [${show(counter)}], [5])`, () => kesta.fnum('demo_add', [counter], [5])],
      [`fstrR('demo_greet', [], ['Ada'])`, () => kesta.fstrR('demo_greet', [], ['Ada'])],
    );
  }
  steps.push([`del([...])`, () => kesta.del([tags, user, board, events, counter])]);
  let failures = 0;
  for (const [label, run] of steps) {
    try {
      console.log(`${label} -> ${show(readable(await run()))}`);
    } catch (error) {
      failures += 1;
      console.log(`${label} failed: ${error.message}${error.code ? ` (${error.code})` : ''}`);
    }
  }
  return failures;
}

async function main() {
  let embedded = null;
  let host = process.env.REDIS_HOST;
  let port = process.env.REDIS_PORT;
  if (!host && !port) {
    embedded = await startStandalone();
    host = embedded.host;
    port = embedded.port;
    console.log(`started redis-server on ${host}:${port}`);
  }
  host = host || '127.0.0.1';
  port = Number(port || 6379);

  try {
    const { Server, conn } = require('..');
    const kesta = await conn(Server.hostPort(host, port));
    console.log(`connected to ${host}:${port}`);
    let failures;
    try {
      // Keys of this run only, so a shared server keeps its data.
      failures = await tour(kesta, `kesta-demo:${process.pid}`, { functions: embedded !== null });
    } finally {
      await kesta.quit();
      console.log('quit');
    }
    return failures === 0 ? 0 : 1;
  } finally {
    if (embedded) {
      await embedded.stop();
      console.log('stopped redis-server');
    }
  }
}

main().then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    console.error(`demo: ${error.message}`);
    process.exitCode = 1;
  },
);
