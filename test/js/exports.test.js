'use strict';
// What the module puts on its exports object, and what `new` does.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { addon } = require('./helpers/env');

const { conn, Kesta, Server } = addon;
const root = path.join(__dirname, '..', '..');

const METHODS = [
  'hmset', 'hset', 'smismember', 'xack', 'xadd', 'xaddLi', 'xnext',
  'del', 'exist', 'zrem',
  'expire', 'fcall', 'fcallR', 'get', 'getB', 'hdel', 'hexist', 'hget', 'hgetB', 'hincrby',
  'hmget', 'hmgetB', 'quit', 'sadd', 'smembers', 'xdel', 'zscore',
  'fbin', 'fbinR', 'fbool', 'fboolR', 'fnum', 'fnumR', 'fstr', 'fstrR',
  'fnload', 'hincr', 'set', 'setex', 'zincr', 'zincrby',
  'zadd', 'zaddNx', 'zaddXx',
  'zrangebyscoreWithscore', 'zrangebyscore', 'zrevrangebyscoreWithscore', 'zrevrangebyscore',
];

const REFUSAL = 'Class contains no `constructor`, can not new it!';

// Runs a script in a fresh node process with the add-on the tests use.
function runNode(script, env = {}) {
  return spawnSync(process.execPath, ['-e', script], {
    cwd: root,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 60_000,
  });
}

describe('exports', () => {
  test('exactly conn, then Kesta and Server, all ordinary properties', () => {
    const names = Object.getOwnPropertyNames(addon);
    assert.equal(names[0], 'conn');
    assert.deepEqual([...names].sort(), ['Kesta', 'Server', 'conn']);
    const native = require(require.resolve(path.join(root, 'index.js')));
    assert.equal(native.conn, conn);
    assert.equal(typeof conn, 'function');
    assert.equal(conn.name, 'conn');
    for (const name of ['Kesta', 'Server']) assert.equal(typeof addon[name], 'function');
  });

  test('the add-on file itself exports the same three, as ordinary properties', () => {
    const out = runNode(`
      const exported = require(${JSON.stringify(path.join(root, 'index.js'))});
      const file = process.env.KESTA_ADDON || ${JSON.stringify(path.join(root, 'build', 'kesta.node'))};
      const native = require(require('node:path').resolve(file));
      const names = Object.getOwnPropertyNames(native);
      const flags = names.map((n) => { const d = Object.getOwnPropertyDescriptor(native, n); return [n, d.writable, d.enumerable, d.configurable]; });
      console.log(JSON.stringify({ names, flags, same: native.conn === exported.conn }));
    `);
    assert.equal(out.status, 0, out.stderr);
    const { names, flags, same } = JSON.parse(out.stdout);
    assert.equal(names[0], 'conn');
    assert.equal(names.length, 3);
    for (const [, writable, enumerable, configurable] of flags) assert.deepEqual([writable, enumerable, configurable], [true, true, true]);
    assert.equal(same, true);
  });

  test('Kesta.prototype holds constructor then the 48 methods in order', () => {
    assert.deepEqual(Object.getOwnPropertyNames(Kesta.prototype), ['constructor', ...METHODS]);
    for (const name of METHODS) {
      const descriptor = Object.getOwnPropertyDescriptor(Kesta.prototype, name);
      assert.equal(typeof descriptor.value, 'function', name);
      assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true], name);
    }
  });

  test('Server statics are own, not writable, enumerable or configurable', () => {
    assert.deepEqual(Object.keys(Server), []);
    for (const name of ['cluster', 'hostPort']) {
      const descriptor = Object.getOwnPropertyDescriptor(Server, name);
      assert.equal(typeof descriptor.value, 'function');
      assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false]);
    }
    const original = Server.cluster;
    assert.throws(() => {
      'use strict';
      Server.cluster = () => {};
    }, TypeError);
    assert.equal(Server.cluster, original);
  });
});

describe('refusing constructors', () => {
  class SubKesta extends Kesta {}
  class SubServer extends Server {}
  const cases = [
    ['Kesta', () => new Kesta()],
    ['Server', () => new Server()],
    ['a subclass of Kesta', () => new SubKesta()],
    ['a subclass of Server', () => new SubServer()],
    ['Reflect.construct', () => Reflect.construct(Server, [])],
  ];
  for (const [name, construct] of cases) {
    test(`new ${name} throws a plain Error without code`, () => {
      assert.throws(construct, (error) => {
        assert.equal(error.constructor, Error);
        assert.equal(error.message, REFUSAL);
        assert.equal(Object.hasOwn(error, 'code'), false);
        return true;
      });
    });
  }
});

describe('environments', () => {
  test('a worker thread registers its own classes and function', async () => {
    const worker = new Worker(
      `
      const { parentPort } = require('node:worker_threads');
      const k = require(${JSON.stringify(path.join(root, 'index.js'))});
      const server = k.Server.hostPort('127.0.0.1', 1);
      let refusal;
      try { new k.Kesta(); } catch (error) { refusal = error.message; }
      parentPort.postMessage({
        names: Object.getOwnPropertyNames(k),
        methods: Object.getOwnPropertyNames(k.Kesta.prototype).length,
        isServer: server instanceof k.Server,
        refusal,
      });
      `,
      { eval: true },
    );
    const [message] = await Promise.all([
      new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      }),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.deepEqual([...message.names].sort(), ['Kesta', 'Server', 'conn']);
    assert.equal(message.methods, 49);
    assert.equal(message.isServer, true);
    assert.equal(message.refusal, REFUSAL);
    // The worker's classes are its own: a worker's Server is not ours.
    assert.equal(Server.hostPort('127.0.0.1', 1) instanceof Server, true);
  });

  test('the process exits by itself after registration and a Server factory', () => {
    const out = runNode(`
      const k = require('./index.js');
      k.Server.hostPort('127.0.0.1', 6379);
      k.Server.cluster([]);
      console.log('done');
    `);
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim(), 'done');
  });

  const faults = [
    ['0', '0'],
    ['garbage', 'many'],
    ['a negative number', '-2'],
  ];
  for (const [name, value] of faults) {
    test(`a worker count of ${name} aborts with a report on stderr`, () => {
      const out = runNode(`require('./index.js').Server.hostPort('127.0.0.1', 1);`, { KESTA_WORKER_THREADS: value });
      assert.equal(out.signal, 'SIGABRT');
      assert.match(out.stderr, /KESTA_WORKER_THREADS/);
      assert.match(out.stderr, /thread/);
      assert.match(out.stderr, /worker_pool\.cpp:\d+/);
    });
  }

  test('without a worker count the pool has one thread per processor the process may use', (t) => {
    // Where node runs under an emulator, taskset cannot start it.
    const taskset = spawnSync('taskset', ['-c', '0', process.execPath, '--version'], { encoding: 'utf8' });
    if (taskset.error || taskset.status !== 0 || !taskset.stdout.startsWith('v')) {
      return t.skip('taskset cannot start this node');
    }
    const script = path.join(os.tmpdir(), `kesta-threads-${process.pid}.js`);
    fs.writeFileSync(script, [
      "const fs = require('node:fs');",
      "const threads = () => fs.readdirSync('/proc/self/task').length;",
      `const k = require(${JSON.stringify(path.join(root, 'index.js'))});`,
      'const before = threads();',
      "k.Server.hostPort('127.0.0.1', 1);",
      "console.log(JSON.stringify({ added: threads() - before, processors: require('node:os').availableParallelism() }));",
    ].join('\n'));
    t.after(() => fs.rmSync(script, { force: true }));
    for (const cores of ['0', '0,1']) {
      const out = spawnSync('taskset', ['-c', cores, process.execPath, script], {
        cwd: root, env: { ...process.env, KESTA_WORKER_THREADS: undefined }, encoding: 'utf8', timeout: 60_000,
      });
      assert.equal(out.status, 0, out.stderr);
      const { added, processors } = JSON.parse(out.stdout);
      assert.equal(processors, cores.split(',').length);
      assert.equal(added, processors, `pool threads under taskset -c ${cores}`);
    }
  });

  test('a worker count of 2 is used without complaint', () => {
    const out = runNode(`require('./index.js').Server.hostPort('127.0.0.1', 1); console.log('ok');`, {
      KESTA_WORKER_THREADS: '2',
    });
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stderr, '');
  });
});
