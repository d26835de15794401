'use strict';
// Kesta on diagnostics_channel: the lifecycle of each traced call in order,
// in the caller's async context, with ioredis's context fields, arguments
// cut by the OpenTelemetry Redis rules; connection events; and nothing in
// place while nobody listens.

const assert = require('node:assert/strict');
const { AsyncLocalStorage } = require('node:async_hooks');
const dc = require('node:diagnostics_channel');
const { describe, test, after, before } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { clusterClient, ownerOf, moveSlot } = require('../fixtures/cluster');
const { keySlot } = require('../../support/cluster_topology');
const { command, transaction } = require('../../../extra.js');

const { conn, Kesta } = env.addon;
const EVENTS = ['start', 'end', 'asyncStart', 'asyncEnd', 'error'];
const needsTracing = typeof dc.tracingChannel === 'function' ? {} : { skip: 'no TracingChannel on this node' };
const store = new AsyncLocalStorage();

// Every event of a tracing channel, with a copy of its context and the
// AsyncLocalStorage value its handler saw.
function record(name) {
  const channel = dc.tracingChannel(name);
  const seen = [];
  const handlers = {};
  for (const event of EVENTS) {
    handlers[event] = (context) => seen.push({ event, context: { ...context }, store: store.getStore() });
  }
  channel.subscribe(handlers);
  return { seen, stop: () => channel.unsubscribe(handlers) };
}

// Point events of a channel.
function listen(name) {
  const seen = [];
  const handler = (message) => seen.push(message);
  dc.subscribe(name, handler);
  return { seen, stop: () => dc.unsubscribe(name, handler) };
}

const order = (seen) => seen.map((entry) => entry.event);
const SETTLED = ['start', 'end', 'asyncStart', 'asyncEnd'];
const REJECTED = ['start', 'end', 'error', 'asyncStart', 'asyncEnd'];

// Runs `call` with a store value and returns what the recorder saw of it.
async function traced(recorder, call) {
  recorder.seen.length = 0;
  const tag = Symbol('caller');
  let outcome;
  await store.run(tag, async () => {
    try {
      outcome = { value: await call() };
    } catch (error) {
      outcome = { error };
    }
  });
  for (const entry of recorder.seen.filter((e) => e.event === 'asyncEnd' || e.event === 'error')) {
    assert.equal(entry.store, tag, `${entry.event} runs in the caller's async context`);
  }
  return { ...outcome, seen: [...recorder.seen] };
}

describe('nothing in place while nobody listens', () => {
  test('the methods are the native ones until a subscriber comes, and again after it leaves', () => {
    const plain = Object.getOwnPropertyNames(Kesta.prototype).map((name) => Kesta.prototype[name]);
    const names = Object.getOwnPropertyNames(Kesta.prototype);
    const handler = () => {};
    for (const [subscribe, unsubscribe] of [
      [() => dc.subscribe('tracing:kesta:command:asyncEnd', handler), () => dc.unsubscribe('tracing:kesta:command:asyncEnd', handler)],
      [() => dc.tracingChannel('kesta:batch').subscribe({ start: handler }), () => dc.tracingChannel('kesta:batch').unsubscribe({ start: handler })],
      [() => dc.channel('tracing:kesta:command:start').bindStore(store), () => dc.channel('tracing:kesta:command:start').unbindStore(store)],
    ]) {
      subscribe();
      assert.notEqual(Kesta.prototype.get, plain[names.indexOf('get')]);
      assert.equal(Kesta.prototype.get.name, 'get');
      assert.equal(Kesta.prototype.get.length, plain[names.indexOf('get')].length);
      assert.deepEqual(Object.getOwnPropertyNames(Kesta.prototype), names);
      unsubscribe();
      assert.deepEqual(names.map((name) => Kesta.prototype[name]), plain);
    }
    // A subscriber of kesta:connect alone does not wrap the methods.
    dc.tracingChannel('kesta:connect').subscribe({ start: handler });
    assert.equal(Kesta.prototype.get, plain[names.indexOf('get')]);
    dc.tracingChannel('kesta:connect').unsubscribe({ start: handler });
  });
});

describe('traced calls on one server', { ...env.needsServer, ...needsTracing }, () => {
  let client;
  let commands;
  let batches;
  before(async () => {
    client = await conn(env.standalone(), undefined, undefined, 3);
    commands = record('kesta:command');
    batches = record('kesta:batch');
  });
  after(async () => {
    commands?.stop();
    batches?.stop();
    await client?.quit();
  });

  const where = { database: 3, serverAddress: env.host, serverPort: env.port, role: 'command' };

  test('typed calls: their command, the arguments the rules show, and never a value', async () => {
    const key = env.uniqueKey('typed');
    const field = `${key}:h`;
    const cases = [
      [() => client.set(key, 'secret-set-value'), 'SET', [key, '?']],
      [() => client.get(key), 'GET', [key]],
      [() => client.setex(key, 'secret-setex-value', 60), 'SET', [key, '?', '?', '?']],
      [() => client.hset(field, 'f', 'secret-hset-value'), 'HSET', [field, 'f', '?']],
      [() => client.hset(field, { a: 'secret-object-value', b: null }), 'HSET', [field, 'a', '?']],
      [() => client.hget(field, 'f'), 'HGET', ['?', '?']],
      [() => client.del([key, field]), 'DEL', [key, field]],
      [() => client.zadd(`${key}:z`, { m: 1 }), 'ZADD', [`${key}:z`, '?', '?']],
    ];
    for (const [call, name, args] of cases) {
      const { seen, error } = await traced(commands, call);
      assert.equal(error, undefined);
      assert.deepEqual(order(seen), SETTLED, name);
      for (const { context } of seen) {
        assert.deepEqual({ ...context, result: undefined }, { command: name, args, ...where, result: undefined });
      }
      assert.doesNotMatch(JSON.stringify(seen.map((s) => s.context)), /secret/);
    }
  });

  test('generic calls: their command as upper case, ECHO shows nothing', async () => {
    const key = env.uniqueKey('generic');
    const cases = [
      [['ECHO', 'secret-echo'], 'ECHO', ['?']],
      [['set', key, 'secret-generic', 'EX', 60], 'SET', [key, '?', '?', '?']],
      [['GETSET', key, 'secret-getset'], 'GETSET', [key, '?']],
      [['HSET', key + 'h', 'f', 'secret-h'], 'HSET', [key + 'h', 'f', '?']],
      [['EXPIRE', key, 30], 'EXPIRE', [key, '30']],
    ];
    for (const [words, name, args] of cases) {
      const { seen, error } = await traced(commands, () => command(client, ...words));
      assert.equal(error, undefined);
      assert.deepEqual(order(seen), SETTLED, name);
      assert.deepEqual(seen[0].context, { command: name, args, ...where });
      assert.doesNotMatch(JSON.stringify(seen.map((s) => s.context)), /secret/);
    }
  });

  test('a rejected call: error with the error, then asyncEnd, in the caller\'s context', async () => {
    const key = env.uniqueKey('rejected');
    await client.hset(key, 'f', 'v');
    for (const call of [() => client.get(key), () => command(client, 'INCR', key)]) {
      const { seen, error } = await traced(commands, call);
      assert.match(error.message, /WRONGTYPE/);
      assert.deepEqual(order(seen), REJECTED);
      assert.equal(seen[2].context.error, error);
      assert.equal(seen[4].context.error, error);
    }
  });

  test('a call refused before it is sent (AUTH) shows neither user nor password', async () => {
    const { seen, error } = await traced(commands, () => command(client, 'AUTH', 'someone', 'secret-password'));
    assert.equal(error.code, 'InvalidArg');
    assert.equal(seen[0].context.command, 'AUTH');
    assert.deepEqual(seen[0].context.args, ['?', '?']);
    assert.doesNotMatch(JSON.stringify(seen.map((s) => ({ ...s.context, error: undefined }))), /secret|someone/);
  });

  test('a transaction and xaddLi on kesta:batch', async () => {
    const key = env.uniqueKey('batch');
    const multi = await traced(batches, () => transaction(client, [['SET', key, 'secret-multi'], ['GET', key]]));
    assert.deepEqual(multi.value, ['OK', 'secret-multi']);
    assert.deepEqual(order(multi.seen), SETTLED);
    assert.deepEqual(multi.seen[0].context, { batchMode: 'MULTI', batchSize: 2, ...where });
    const stream = `${key}:s`;
    const pipeline = await traced(batches, () => client.xaddLi(stream, [[['f', 'secret-1']], [['f', 'secret-2']], [['f', 'secret-3']]]));
    assert.deepEqual(order(pipeline.seen), SETTLED);
    assert.deepEqual(pipeline.seen[0].context, {
      batchMode: 'PIPELINE', batchSize: 3, command: 'XADD', args: [stream], ...where,
    });
    const refused = await traced(batches, () => transaction(client, [['SET', key, 'v'], ['NOSUCHCOMMAND']]));
    assert.match(refused.error.message, /EXECABORT/);
    assert.deepEqual(order(refused.seen), REJECTED);
    assert.doesNotMatch(JSON.stringify([multi, pipeline, refused].flatMap((r) => r.seen.map((s) => ({ ...s.context, result: undefined })))), /secret/);
    // A typed call is not a batch.
    const single = await traced(batches, () => client.get(key));
    assert.deepEqual(single.seen, []);
  });
});

describe('connections', { ...env.needsServer, ...needsTracing }, () => {
  test('conn is one kesta:connect lifecycle; a killed connection reports its loss and a reconnection', async () => {
    const connects = record('kesta:connect');
    const events = listen('kesta:connection');
    const errors = listen('kesta:error');
    const theirs = [];
    let client;
    try {
      const made = await traced(connects, () => conn(env.standalone(), undefined, undefined, undefined, undefined, {
        onEvent: (event) => theirs.push(event.type),
      }));
      client = made.value;
      assert.deepEqual(order(made.seen), SETTLED);
      for (const { context } of made.seen) {
        assert.deepEqual({ ...context, result: undefined }, { serverAddress: env.host, serverPort: env.port, role: 'command', result: undefined });
      }
      connects.seen.length = 0;
      const id = await command(client, 'CLIENT', 'ID');
      assert.equal(await rawCommand(env.port, 'CLIENT', 'KILL', 'ID', id), 1);
      const back = await env.eventually(() => connects.seen.some((entry) => entry.event === 'asyncEnd'));
      assert.equal(back, true);
      assert.deepEqual(order(connects.seen).filter((event) => event !== 'error'), ['start', 'asyncStart', 'asyncEnd']);
      const reconnect = connects.seen[0].context;
      assert.equal(reconnect.serverAddress, env.host);
      assert.equal(reconnect.serverPort, env.port);
      assert.equal(reconnect.role, 'command');
      const types = events.seen.map((event) => event.type);
      assert.deepEqual(types.slice(types.indexOf('disconnect')), ['disconnect', 'reconnecting', 'connect']);
      const lost = events.seen.find((event) => event.type === 'disconnect');
      assert.equal(lost.serverPort, env.port);
      assert.ok(lost.error instanceof Error);
      assert.equal(errors.seen[0].error, lost.error);
      assert.equal(errors.seen[0].origin, 'disconnect');
      // The client's own handler saw the same events.
      assert.deepEqual(theirs, types);
    } finally {
      connects.stop();
      events.stop();
      errors.stop();
      await client?.quit();
    }
  });

  test('the password given to conn appears in no context', { ...env.needsAcl }, async () => {
    const connects = record('kesta:connect');
    const commands = record('kesta:command');
    let client;
    try {
      const made = await traced(connects, () => conn(env.standalone(), env.user, env.password));
      client = made.value;
      await traced(commands, () => client.get(env.uniqueKey('auth')));
      const all = JSON.stringify([...connects.seen, ...commands.seen].map((s) => ({ ...s.context, result: undefined })));
      assert.equal(all.includes(env.password), false);
    } finally {
      connects.stop();
      commands.stop();
      await client?.quit();
    }
  });
});

describe('traced calls on a cluster', { ...env.needsCluster, ...needsTracing }, () => {
  test('a call names the node its slot map names, and after a MOVED the node that answered', async () => {
    const commands = record('kesta:command');
    const client = await clusterClient(3);
    const key = env.uniqueKey('moved');
    const slot = keySlot(key);
    const source = await ownerOf(slot);
    const target = env.clusterPorts.find((port) => port !== source);
    try {
      const first = await traced(commands, () => client.set(key, 'secret-before'));
      assert.deepEqual(order(first.seen), SETTLED);
      assert.equal(first.seen[0].context.serverPort, source);
      assert.equal(first.seen[3].context.serverPort, source);
      await moveSlot(slot, source, target);
      const moved = await traced(commands, () => client.get(key));
      assert.equal(moved.value, 'secret-before');
      assert.equal(moved.seen[0].context.serverPort, source, 'the map at call time');
      assert.equal(moved.seen[3].context.serverPort, target, 'the node that answered');
      const generic = await traced(commands, () => command(client, 'GET', key));
      assert.equal(generic.seen[0].context.serverPort, target);
    } finally {
      commands.stop();
      await moveSlot(slot, target, source);
      await client.quit();
    }
  });

  test('a command for every master is one fan-out on kesta:batch', async () => {
    const batches = record('kesta:batch');
    const client = await clusterClient(3);
    try {
      const { seen } = await traced(batches, () => command(client, 'DBSIZE'));
      assert.deepEqual(order(seen), SETTLED);
      assert.equal(seen[0].context.batchMode, 'FANOUT');
      assert.equal(seen[0].context.batchSize, env.clusterPorts.length);
      assert.equal(seen[0].context.command, 'DBSIZE');
    } finally {
      batches.stop();
      await client.quit();
    }
  });
});

describe('subscribers before the module', needsTracing, () => {
  test('a subscriber made before kesta was required is seen at once', () => {
    const { spawnSync } = require('node:child_process');
    const path = require('node:path');
    const out = spawnSync(process.execPath, ['-e', `
      const dc = require('node:diagnostics_channel');
      dc.subscribe('tracing:kesta:batch:asyncEnd', () => {});
      const { Kesta } = require(${JSON.stringify(path.join(__dirname, '..', '..', '..', 'index.js'))});
      console.log(/native code/.test(Kesta.prototype.xaddLi.toString()));
    `], { env: process.env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim(), 'false');
  });
});
