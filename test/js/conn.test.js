'use strict';
// conn: every way of connecting, checked from the server's side on a raw
// connection of the test's own; quit; reconnection; a cluster.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const env = require('./helpers/env');
const { Monitor } = require('./helpers/monitor');
const { rawCommand } = require('./helpers/resp');
const { connectionsOf } = require('./helpers/connections');

const { conn, Kesta, Server } = env.addon;
const { needsServer, needsCluster, uniqueKey, standalone, eventually } = env;

async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe('conn', needsServer, () => {
  let monitor;
  before(async () => {
    monitor = await Monitor.open(env.port);
  });
  after(() => monitor?.close());


  test('a port where nothing listens rejects with the refused connection', async () => {
    const port = await closedPort();
    await assert.rejects(conn(Server.hostPort('127.0.0.1', port)), {
      code: 'GenericFailure',
      message: 'IO Error: Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }',
    });
  });

  test('an empty cluster is refused by the client', async () => {
    await assert.rejects(conn(Server.cluster([])), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, /^[A-Za-z ]+: /);
      return true;
    });
  });

  test('the Server object stays usable for further connections', async () => {
    const server = standalone();
    const [a, b] = await Promise.all([conn(server), conn(server)]);
    assert.notEqual(a, b);
    await Promise.all([a.quit(), b.quit()]);
  });
});

describe('conn arguments', () => {
  const server = Server.hostPort('127.0.0.1', 1);
  const cases = [
    ['no server', [], 'InvalidArg', ['failed to create napi ref', 'Failed to recover `Server` type from napi value']],
    ['a plain object', [{}], 'InvalidArg', 'Failed to recover `Server` type from napi value'],
    ['a string', ['127.0.0.1:6379'], 'InvalidArg', ['failed to create napi ref', 'Failed to recover `Server` type from napi value']],
    ['the Server class', [Server], 'InvalidArg', 'Failed to recover `Server` type from napi value'],
    // Credentials that are not strings are named by their type alone.
    ['a number as user name', [server, 5], 'StringExpected', 'Failed to convert JavaScript value `Number` into a UTF-8 string'],
    ['ioredis-style options as user name', [server, { password: 'hunter2' }], 'StringExpected', 'Failed to convert JavaScript value `Object` into a UTF-8 string'],
    ['an object as password', [server, null, { p: 'hunter2' }], 'StringExpected', 'Failed to convert JavaScript value `Object` into a UTF-8 string'],
    ['a number as password', [server, null, 20240611], 'StringExpected', 'Failed to convert JavaScript value `Number` into a UTF-8 string'],
    ['database 256', [server, undefined, undefined, 256], 'GenericFailure', 'Failed to convert u32 to u8'],
    ['a string database', [server, undefined, undefined, '1'], 'NumberExpected', /^Failed to convert napi value String /],
    ['protocol 256', [server, undefined, undefined, undefined, 256], 'GenericFailure', 'Failed to convert u32 to u8'],
  ];
  for (const [name, args, code, message] of cases) {
    test(`${name} throws synchronously`, () => {
      assert.throws(() => conn(...args), (error) => {
        assert.equal(error.code, code);
        if (message instanceof RegExp) assert.match(error.message, message);
        else if (Array.isArray(message)) assert.ok(message.includes(error.message), error.message);
        else assert.equal(error.message, message);
        assert.doesNotMatch(`${error.message}\n${error.stack}`, /hunter2|20240611/);
        return true;
      });
    });
  }

  test('a Kesta object is not a Server', needsServer, async () => {
    const client = await conn(standalone());
    try {
      assert.throws(() => conn(client), { code: 'InvalidArg', message: 'Failed to recover `Server` type from napi value' });
    } finally {
      await client.quit();
    }
  });
});

describe('quit and reconnection', needsServer, () => {
  let monitor;
  before(async () => {
    monitor = await Monitor.open(env.port);
  });
  after(() => monitor?.close());

  test('quit resolves undefined; later commands reject', async () => {
    const client = await conn(standalone());
    assert.equal(await client.quit(), undefined);
    await assert.rejects(client.get('k'), {
      code: 'GenericFailure',
      message: 'Unknown Error: Failed to send command to router.',
    });
    await assert.rejects(client.set('k', 'v'), { message: 'Unknown Error: Failed to send command to router.' });
  });

  test('after CLIENT KILL the client reconnects and commands succeed again', async () => {
    const { client, opened } = await connectionsOf(() => conn(standalone()), monitor);
    try {
      const key = uniqueKey('reconnect');
      await client.set(key, 'kept');
      assert.equal(await rawCommand(env.port, 'CLIENT', 'KILL', 'ID', opened[0].id), 1);
      // Commands in flight during the loss may fail; the client comes back.
      const back = await eventually(async () => {
        try {
          return (await client.get(key)) === 'kept';
        } catch {
          return false;
        }
      });
      assert.equal(back, true);
    } finally {
      await client.quit();
    }
  });
});

describe('process lifetime', needsServer, () => {
  const root = path.join(__dirname, '..', '..');
  test('the process exits by itself with an idle connected client', () => {
    const out = spawnSync(
      process.execPath,
      [
        '-e',
        `
        const k = require('./index.js');
        k.conn(k.Server.hostPort(${JSON.stringify(env.host)}, ${env.port}))
          .then(async (client) => { await client.set('kesta-test:exit', 'v'); console.log(await client.get('kesta-test:exit')); });
        `,
      ],
      { cwd: root, env: process.env, encoding: 'utf8', timeout: 60_000 },
    );
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim(), 'v');
  });

  test('replies arriving while a worker thread is torn down settle nothing and crash nothing', () => {
    const out = spawnSync(
      process.execPath,
      [
        '-e',
        `
        const { Worker } = require('node:worker_threads');
        const workers = Array.from({ length: 6 }, () => new Worker(\`
          const { parentPort } = require('node:worker_threads');
          const k = require('./index.js');
          k.conn(k.Server.hostPort(${JSON.stringify(env.host)}, ${env.port})).then((client) => {
            for (let i = 0; i < 300; i += 1) client.getB('kesta-test:teardown:' + (i % 7)).catch(() => {});
            parentPort.postMessage('busy');
          });
        \`, { eval: true }));
        let gone = 0;
        for (const worker of workers) {
          worker.once('message', () => worker.terminate());
          worker.once('exit', () => { gone += 1; if (gone === workers.length) console.log('all gone'); });
        }
        `,
      ],
      { cwd: root, env: process.env, encoding: 'utf8', timeout: 60_000 },
    );
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim(), 'all gone');
  });

  test('a Kesta object is collected once its calls have settled, rejected ones too', () => {
    const out = spawnSync(
      process.execPath,
      [
        '--expose-gc',
        '-e',
        `
        const k = require('./index.js');
        const server = k.Server.hostPort(${JSON.stringify(env.host)}, ${env.port});
        let collect;
        const collected = new Promise((resolve) => { collect = resolve; });
        const seen = [];
        // Held globally: a registry that is itself garbage reports nothing.
        globalThis.registry = new FinalizationRegistry((what) => {
          seen.push(what);
          if (seen.length === 2) collect(seen.sort().join(' '));
        });
        (async () => {
          const client = await k.conn(server);
          globalThis.registry.register(client, 'client');
          await client.set('kesta-test:gc', 'v');
          await client.del([]).catch(() => {});
          try { client.expire('k', 'x'); } catch {}
        })();
        (async () => {
          // After quit, the last count on the client goes with the object.
          const stopped = await k.conn(server);
          globalThis.registry.register(stopped, 'stopped');
          await stopped.quit();
        })();
        (async () => {
          for (let i = 0; i < 200; i += 1) {
            await new Promise((r) => setTimeout(r, 10));
            globalThis.gc();
          }
        })();
        collected.then((what) => { console.log(what); process.exit(0); });
        `,
      ],
      { cwd: root, env: process.env, encoding: 'utf8', timeout: 60_000 },
    );
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout.trim(), 'client stopped');
  });
});

describe('cluster', needsCluster, () => {
  // One key per master, found with CLUSTER KEYSLOT and CLUSTER SLOTS.
  async function keysPerMaster() {
    const ports = env.clusterPorts;
    const slots = await rawCommand(ports[0], 'CLUSTER', 'SLOTS');
    const owner = (slot) => {
      const range = slots.find(([from, to]) => slot >= from && slot <= to);
      return Number(range[2][1]);
    };
    const found = new Map();
    const prefix = uniqueKey('cluster');
    for (let i = 0; found.size < ports.length && i < 1000; i += 1) {
      const key = `${prefix}:${i}`;
      const port = owner(await rawCommand(ports[0], 'CLUSTER', 'KEYSLOT', key));
      if (!found.has(port)) found.set(port, key);
    }
    return found;
  }

  for (const protocol of [2, 3]) {
    test(`keys spread over the three masters are read and written (RESP${protocol})`, async () => {
      const keys = await keysPerMaster();
      assert.equal(keys.size, 3);
      const nodes = env.clusterPorts.map((port) => [env.host, port]);
      const client = await conn(Server.cluster(nodes), undefined, undefined, undefined, protocol);
      try {
        for (const [port, key] of keys) {
          await client.set(key, `on ${port}`);
          assert.equal(String(await rawCommand(port, 'GET', key)), `on ${port}`);
          assert.equal(await client.get(key), `on ${port}`);
          assert.equal(await client.del(key), 1);
        }
      } finally {
        await client.quit();
      }
    });
  }

  test('a cluster named by one node finds the others', async () => {
    const keys = await keysPerMaster();
    const client = await conn(Server.cluster([[env.host, env.clusterPorts[1]]]));
    try {
      for (const [port, key] of keys) {
        await client.set(key, 'x');
        assert.equal(String(await rawCommand(port, 'GET', key)), 'x');
        await client.del(key);
      }
    } finally {
      await client.quit();
    }
  });
});
