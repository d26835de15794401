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
const { RawConnection, rawCommand } = require('./helpers/resp');

const { conn, Kesta, Server } = env.addon;
const { needsServer, needsAcl, needsCluster, uniqueKey, standalone, eventually } = env;

// CLIENT LIST as one object per connection.
async function clients(port = env.port) {
  const text = (await rawCommand(port, 'CLIENT', 'LIST')).toString();
  return text
    .trim()
    .split('\n')
    .map((line) => Object.fromEntries(line.trim().split(' ').map((field) => field.split(/=(.*)/s).slice(0, 2))));
}

// The server's view of the connection a client sends its commands on,
// found through MONITOR (other test files may be connected at the same time).
async function connectionOf(client, monitor) {
  const key = uniqueKey('whoami');
  await client.get(key);
  const { addr } = monitor.origin(await monitor.withKey(key));
  return (await clients()).find((c) => c.addr === addr);
}

async function connectionsOf(connect, monitor) {
  const client = await connect();
  return { client, opened: [await connectionOf(client, monitor)] };
}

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

  test('with only a Server: a Kesta object on RESP3, default user, no database selected', async () => {
    const { client, opened } = await connectionsOf(() => conn(standalone()), monitor);
    try {
      assert.ok(client instanceof Kesta);
      assert.equal(opened[0].resp, '3');
      assert.equal(opened[0].user, 'default');
      assert.equal(opened[0].db, '0');
      assert.equal(opened[0].name, '');
    } finally {
      await client.quit();
    }
  });

  const protocols = [
    [2, '2'],
    [3, '3'],
    [0, '3'],
    [255, '3'],
    [null, '3'],
    [2.5, '2'],
  ];
  for (const [protocol, resp] of protocols) {
    test(`protocol ${protocol} speaks RESP${resp}`, async () => {
      const { client, opened } = await connectionsOf(() => conn(standalone(), undefined, undefined, undefined, protocol), monitor);
      try {
        assert.equal(opened[0].resp, resp);
        const key = uniqueKey('resp');
        await client.set(key, 'v');
        assert.equal(await client.get(key), 'v');
      } finally {
        await client.quit();
      }
    });
  }

  test('a database number selects that database', async () => {
    const { client, opened } = await connectionsOf(() => conn(standalone(), null, null, 5), monitor);
    try {
      assert.equal(opened[0].db, '5');
      const key = uniqueKey('db');
      await client.set(key, 'in five');
      const raw = await RawConnection.open(env.port);
      try {
        assert.equal(await raw.command('GET', key), null);
        assert.equal(await raw.command('SELECT', '5'), 'OK');
        assert.equal(String(await raw.command('GET', key)), 'in five');
        await raw.command('DEL', key);
      } finally {
        raw.close();
      }
    } finally {
      await client.quit();
    }
  });

  for (const protocol of [2, 3]) {
    test(`user and password authenticate as that user (RESP${protocol})`, needsAcl, async () => {
      const { client, opened } = await connectionsOf(() => conn(standalone(), env.user, env.password, undefined, protocol), monitor);
      try {
        assert.equal(opened[0].user, env.user);
        assert.equal(opened[0].resp, String(protocol));
      } finally {
        await client.quit();
      }
    });

    test(`a password alone is sent without a user name (RESP${protocol})`, async () => {
      const attempt = conn(standalone(), null, 'secret-7f3a', undefined, protocol);
      if (protocol === 3) {
        // HELLO 3 AUTH default <password>: the default user takes any password.
        const client = await attempt;
        await client.quit();
      } else {
        // AUTH <password>: this server's default user has no password to check.
        await assert.rejects(attempt, (error) => {
          assert.match(error.message, /^Unknown Error: ERR AUTH <password> called without any password configured/);
          assert.doesNotMatch(error.message, /secret-7f3a/);
          return true;
        });
      }
    });

    test(`a wrong password rejects with the authentication kind (RESP${protocol})`, needsAcl, async () => {
      await assert.rejects(conn(standalone(), env.user, 'wrong', undefined, protocol), (error) => {
        assert.equal(error.code, 'GenericFailure');
        assert.match(error.message, /^Authentication Error: WRONGPASS/);
        assert.doesNotMatch(error.message, /wrong/);
        return true;
      });
    });
  }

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
