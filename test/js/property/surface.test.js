'use strict';
// Random JavaScript values for every parameter of every method and factory,
// from a seeded generator, a bounded number of cases: each call throws at
// once or returns a Promise that settles; the process never crashes; every
// thrown or rejected value is an Error with a `code`, except the refusing
// constructor's (documented without one) and the test's own exceptions
// thrown from getters and proxy traps, which pass through as they are.
//
//   KESTA_PROPERTY_SEED=1234 KESTA_PROPERTY_CASES=5000 node --test test/js/property/

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { startStandalone } = require('../../support/servers');

const { conn, Kesta, Server } = env.addon;
const SEED = Number(process.env.KESTA_PROPERTY_SEED || 20261222);
const CASES = Number(process.env.KESTA_PROPERTY_CASES || 2500);
const bounded = { timeout: 300_000 };

// mulberry32
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

class Boom extends Error {}
const boom = () => {
  throw new Boom('thrown by the test');
};

function detachedBytes(kind) {
  // Not from Buffer's shared pool, whose memory node 22 and later refuse to transfer.
  const view = kind === 'buffer' ? Buffer.alloc(8).fill('abcdefgh') : new Uint8Array([1, 2, 3, 4]);
  structuredClone(view.buffer, { transfer: [view.buffer] });
  return view;
}

function revokedProxy() {
  const { proxy, revoke } = Proxy.revocable({}, {});
  revoke();
  return proxy;
}

const throwingProxy = (target) =>
  new Proxy(target, {
    get: boom,
    has: boom,
    ownKeys: boom,
    getOwnPropertyDescriptor: boom,
    getPrototypeOf: boom,
  });

// Values that are odd in one way or another; each a function, so that every
// case gets a fresh one (detached buffers, proxies).
const oddities = [
  () => undefined, () => null, () => true, () => false,
  () => 0, () => -0, () => NaN, () => Infinity, () => -Infinity, () => 1.5, () => -1,
  () => 255, () => 256, () => 65535, () => 65536, () => 2 ** 32, () => 2 ** 53, () => 2 ** 63, () => 2 ** 64,
  () => -(2 ** 63), () => Number.MIN_VALUE, () => 1e300,
  () => '', () => 'a', () => '\u0000', () => 'a\u0000b', () => '\ud800', () => '\udfff\ud800', () => '💥',
  () => 'x'.repeat(100_000), () => '(5', () => '[5', () => '+', () => '-', () => 'inf', () => 'NaN',
  () => Symbol('s'), () => Symbol.iterator,
  () => 0n, () => -1n, () => 2n ** 64n,
  () => ({}), () => ({ a: 1 }), () => ({ a: undefined, b: null }), () => ({ min: 1, max: 2, limit: 1, offset: 0 }),
  () => ({ min: {}, max: [] }), () => ({ min: '(x', max: 'y' }),
  () => Object.create(null), () => Object.assign(Object.create(null), { f: 'v', g: 2 }),
  () => JSON.parse('{"__proto__": "p", "constructor": 1}'), () => ({ ['__proto__']: { x: 1 } }),
  () => Object.defineProperty({}, 'f', { enumerable: true, get: boom }),
  () => ({ toString: boom, valueOf: boom, [Symbol.toPrimitive]: boom }),
  () => Object.defineProperty([1, 2], 0, { get: boom }),
  () => Object.defineProperty([], 'length', { value: 3, writable: false }),
  () => [], () => [1, 'a', Buffer.from('b')], () => [[]], () => [['f']], () => [['f', 'v', 'extra']],
  () => [[1, 2], ['a', 'b']], () => [[['f', 'v']]], () => [[[]]], () => [null], () => [undefined], () => [{}],
  () => [Symbol('s')], () => [1n], () => [NaN, Infinity], () => [5, 7], () => [['m', 'x']],
  () => [1, , 3], () => new Array(100_000), () => new Array(100_000).fill('k'), () => new Array(5000).fill(['f', 'v']),
  () => new Array(200_000).fill(0), // many members for the map readings
  () => Buffer.alloc(0), () => Buffer.from([0xff, 0xfe]), () => Buffer.alloc(1 << 20, 0x61),
  () => new Uint8Array([0x35]), () => new Uint16Array(2), () => new Float64Array(1), () => new DataView(new ArrayBuffer(2)),
  () => new ArrayBuffer(4), () => new SharedArrayBuffer(4), () => new Uint8Array(new SharedArrayBuffer(2)),
  () => detachedBytes('buffer'), () => detachedBytes('array'),
  () => new Proxy({}, {}), () => new Proxy([1, 2], {}), () => throwingProxy({}), () => throwingProxy([]),
  () => revokedProxy(),
  () => () => {}, () => function named() {}, () => class {}, () => boom,
  () => new Date(0), () => /re/g, () => new Map([['a', 1]]), () => new Set([1]), () => Promise.resolve(1),
  () => new Error('e'), () => Object(1), () => Object('s'), () => Object(Symbol('b')),
  () => new WeakMap(), () => globalThis,
];

// Plausible values by parameter kind, so that later parameters get reached.
const plausible = {
  bin: (r) => [`p${Math.floor(r() * 20)}`, Math.floor(r() * 100), Buffer.from('b'), new Uint8Array([0x61])][Math.floor(r() * 4)],
  bins: (r) => [['a', 'b'], 'a', Buffer.from('a'), [1, 2, 3]][Math.floor(r() * 4)],
  pairs: () => [['f', 'v'], ['g', 2]],
  entries: () => [[['f', 'v']], [['g', 'w']]],
  field: (r) => (r() < 0.5 ? 'f' : { f: 'v', g: 1 }),
  scored: (r) => [{ a: 1, b: 2 }, [['a', 1]], 'a'][Math.floor(r() * 3)],
  number: (r) => Math.floor(r() * 10),
  optnumber: (r) => (r() < 0.5 ? undefined : Math.floor(r() * 10)),
  // A blocking read that waits without limit is released by CLIENT UNBLOCK below.
  block: (r) => (r() < 0.5 ? undefined : Math.floor(r() * 3)),
  bool: (r) => r() < 0.5,
  options: () => ({ min: 0, max: 10, limit: 2, offset: 0 }),
  code: () => '#!lua name=kprop\nredis.register_function("kp", function() return 1 end)',
  none: () => undefined,
};

const F = ['bin', 'bins', 'bins'];
const methods = {
  hmset: ['bin', 'pairs'], hset: ['bin', 'field', 'bin'], smismember: ['bin', 'bins'],
  xack: ['bin', 'bin', 'bins'], xadd: ['bin', 'pairs'], xaddLi: ['bin', 'entries'],
  xnext: ['bin', 'bin', 'optnumber', 'block', 'bool', 'bin'],
  del: ['bins'], exist: ['bins'], zrem: ['bin', 'bins'], expire: ['bin', 'number'],
  fcall: F, fcallR: F, get: ['bin'], getB: ['bin'], hdel: ['bin', 'bin'], hexist: ['bin', 'bin'],
  hget: ['bin', 'bin'], hgetB: ['bin', 'bin'], hincrby: ['bin', 'bin', 'number'], hmget: ['bin', 'bins'],
  hmgetB: ['bin', 'bins'], quit: [], sadd: ['bin', 'bins'], smembers: ['bin'], xdel: ['bin', 'bins'],
  zscore: ['bin', 'bin'], fbin: F, fbinR: F, fbool: F, fboolR: F, fnum: F, fnumR: F, fstr: F, fstrR: F,
  fnload: ['code'], hincr: ['bin', 'bin'], set: ['bin', 'bin'], setex: ['bin', 'bin', 'number'],
  zincr: ['bin', 'bin'], zincrby: ['bin', 'bin', 'number'], zadd: ['bin', 'scored', 'optnumber'],
  zaddNx: ['bin', 'scored', 'optnumber'], zaddXx: ['bin', 'scored', 'optnumber'],
  zrangebyscoreWithscore: ['bin', 'options'], zrangebyscore: ['bin', 'options'],
  zrevrangebyscoreWithscore: ['bin', 'options'], zrevrangebyscore: ['bin', 'options'],
};

// An outcome is acceptable when it is an Error with an own string `code`, or
// one of the test's own exceptions, or the engine's TypeError for a revoked
// proxy that was passed in.
function assertAcceptable(error, args, where) {
  if (error instanceof Boom) return;
  if (error instanceof Error && Object.hasOwn(error, 'code') && typeof error.code === 'string' && error.code.length > 0) return;
  const revoked = args.some((arg) => {
    if ((typeof arg !== 'object' && typeof arg !== 'function') || arg === null) return false;
    try {
      Reflect.getPrototypeOf(arg);
      return false;
    } catch (thrown) {
      return !(thrown instanceof Boom);
    }
  });
  if (revoked && error instanceof TypeError) return;
  assert.fail(`${where()}: threw or rejected ${error instanceof Error ? `${error.constructor.name} ${error.message} without a code` : `a non-Error ${String(error)}`}`);
}

function describeArgs(args) {
  return args.map((arg) => {
    try {
      if (typeof arg === 'symbol' || typeof arg === 'bigint') return String(arg) + (typeof arg === 'bigint' ? 'n' : '');
      if (typeof arg === 'function') return `function ${arg.name}`;
      if (Array.isArray(arg) && arg.length > 8) return `Array(${arg.length})`;
      if (typeof arg === 'string' && arg.length > 20) return `string(${arg.length})`;
      if (arg && arg.byteLength > 64) return `${arg.constructor.name}(${arg.byteLength})`;
      return require('node:util').inspect(arg, { depth: 1, breakLength: Infinity });
    } catch {
      return '<exotic>';
    }
  }).join(', ');
}

describe(`random values for every parameter (seed ${SEED}, ${CASES} cases)`, () => {
  let server;
  let clients;

  before(async () => {
    server = await startStandalone();
    const s = Server.hostPort(server.host, server.port);
    clients = await Promise.all([conn(s), conn(s, null, null, null, 2), conn(s, null, null, 3)]);
  });
  after(async () => {
    if (clients) await Promise.allSettled(clients.map((client) => client.quit()));
    if (server) await server.stop();
  });

  // Blocked reads are released so that every Promise gets to settle.
  async function settleAll(pending) {
    let done = false;
    const all = Promise.allSettled(pending).then((results) => {
      done = true;
      return results;
    });
    for (let i = 0; i < 400 && !done; i += 1) {
      const list = String(await rawCommand(server.port, 'CLIENT', 'LIST'));
      for (const line of list.split('\n')) {
        const id = /\bid=(\d+)/.exec(line);
        if (id && /\bflags=\S*b/.test(line)) await rawCommand(server.port, 'CLIENT', 'UNBLOCK', id[1]);
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.ok(done, 'some calls never settled');
    return all;
  }

  test('Kesta methods: each call throws at once or settles, always with a coded Error', bounded, async () => {
    const r = prng(SEED);
    const pick = (list) => list[Math.floor(r() * list.length)];
    const names = Object.keys(methods);
    const receivers = [
      () => pick(clients), () => pick(clients), () => pick(clients), () => pick(clients),
      () => undefined, () => ({}), () => Server.hostPort('127.0.0.1', 1), () => Kesta.prototype,
      () => Object.create(Kesta.prototype), () => new Proxy(clients[0], {}), () => 5,
    ];
    const WAVE = 250;
    const tally = { threw: 0, resolved: 0, rejected: 0 };
    for (let wave = 0; wave * WAVE < CASES; wave += 1) {
      const pending = [];
      for (let i = 0; i < WAVE && wave * WAVE + i < CASES; i += 1) {
        const name = pick(names);
        const kinds = methods[name];
        // Sometimes fewer or more arguments than declared.
        const count = r() < 0.1 ? Math.floor(r() * (kinds.length + 2)) : kinds.length;
        const args = Array.from({ length: count }, (_, at) =>
          at < kinds.length && r() < 0.5 ? plausible[kinds[at]](r) : pick(oddities)());
        let receiver = pick(receivers)();
        // quit stops a client: it gets a client of its own.
        if (name === 'quit' && clients.includes(receiver)) receiver = await conn(Server.hostPort(server.host, server.port));
        const where = () => `${name}(${describeArgs(args)})`;
        let result;
        try {
          result = Kesta.prototype[name].apply(receiver, args);
        } catch (error) {
          assertAcceptable(error, args, where);
          tally.threw += 1;
          continue;
        }
        if (!(result instanceof Promise)) assert.fail(`${where()} returned ${typeof result}`);
        pending.push(result.then(
          () => {
            tally.resolved += 1;
          },
          (error) => {
            assertAcceptable(error, args, where);
            tally.rejected += 1;
          },
        ));
      }
      for (const outcome of await settleAll(pending)) {
        if (outcome.status === 'rejected') throw outcome.reason;
      }
    }
    // Every road was taken: thrown at once, resolved and rejected.
    assert.ok(tally.threw > 0 && tally.resolved > 0 && tally.rejected > 0, JSON.stringify(tally));
    // The clients still work.
    for (const client of clients) {
      const key = env.uniqueKey('after-property');
      await client.set(key, 'v');
      assert.equal(await client.get(key), 'v');
    }
  });

  test('Server factories, conn and the constructors', bounded, async () => {
    const r = prng(SEED + 1);
    const pick = (list) => list[Math.floor(r() * list.length)];
    const live = () => Server.hostPort(server.host, server.port);
    const pending = [];
    for (let i = 0; i < Math.ceil(CASES / 5); i += 1) {
      const which = pick(['hostPort', 'cluster', 'conn', 'new']);
      const args = Array.from({ length: Math.floor(r() * 6) }, () => pick(oddities)());
      if (which === 'conn' && r() < 0.6) args[0] = live();
      if (which === 'hostPort' && r() < 0.3) args[0] = '127.0.0.1';
      if (which === 'cluster' && r() < 0.3) args[0] = [[pick(oddities)(), pick(oddities)()]];
      const self = r() < 0.8 ? Server : pick([undefined, {}, Kesta, class extends Server {}, () => {}, 1]);
      const where = () => `${which}(${describeArgs(args)})`;
      try {
        if (which === 'new') {
          const Class = pick([Server, Kesta, class extends Server {}, class extends Kesta {}]);
          // eslint-disable-next-line no-new
          new Class(...args);
          assert.fail(`${where()}: new succeeded`);
        }
        if (which === 'conn') {
          const promise = conn(...args);
          assert.ok(promise instanceof Promise);
          pending.push(promise.then((client) => client.quit(), (error) => assertAcceptable(error, args, where)));
          continue;
        }
        const made = Server[which].apply(self, args);
        // The factory constructs with its `this`: a subclass gives its own instances.
        if (self === Server || self.prototype instanceof Server) assert.ok(made instanceof self, where());
        assert.equal(typeof made, 'object');
        assert.deepEqual(Object.keys(made), []);
      } catch (error) {
        if (error instanceof assert.AssertionError) throw error;
        if (which === 'new') {
          assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
          assert.ok(!Object.hasOwn(error, 'code'));
          continue;
        }
        assertAcceptable(error, args, where);
      }
    }
    for (const outcome of await settleAll(pending)) {
      if (outcome.status === 'rejected') throw outcome.reason;
    }
  });
});
