'use strict';
// connect(target) from kesta/extra: URLs and objects give the connection
// conn would make (seen in the server's CLIENT LIST), bad ones throw
// InvalidArg naming the part at fault, and no password shows anywhere.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');
const { connect } = require('../../../extra.js');

const SECRET = 'hunter2';

// The server's view of the one connection named `name`.
async function clientInfo(name) {
  const list = String(await rawCommand(env.port, 'CLIENT', 'LIST'));
  const line = list.split('\n').find((entry) => entry.includes(` name=${name} `));
  assert.ok(line, `no connection named ${name}`);
  return Object.fromEntries(line.trim().split(' ').map((field) => field.split('=')));
}

function hidesSecrets(error) {
  for (const secret of [SECRET, env.password].filter(Boolean)) {
    assert.ok(!`${error.message}\n${error.stack}`.includes(secret), `secret shown: ${error.message}`);
  }
}

describe('connect makes the connection its target describes', { ...env.needsServer, ...env.needsAcl }, () => {
  const at = `127.0.0.1:${env.port}`;
  // [name, target(name), expected fields of CLIENT LIST]
  const cases = [
    ['a bare URL', (n) => `redis://${at}?name=${n}`, { user: 'default', db: '0', resp: '3' }],
    ['user, password, database and protocol', (n) => `redis://${env.user}:${env.password}@${at}/3?protocol=2&name=${n}`,
      { user: env.user, db: '3', resp: '2' }],
    ['a percent-encoded user and the scalar options', (n) =>
      `redis://${encodeURIComponent(env.user).replace(/^k/, '%6B')}:${encodeURIComponent(env.password)}@${at}/?name=${n}` +
      '&connectTimeout=2000&commandTimeout=5000&keepAlive=false&pingInterval=60000', { user: env.user, db: '0', resp: '3' }],
    ['the default port with a trailing slash', (n) => (env.port === 6379 ? `redis://127.0.0.1/?name=${n}` : null), { db: '0' }],
    ['an object', (n) => ({ host: '127.0.0.1', port: env.port, username: env.user, password: env.password, database: 5, protocol: 2, name: n }),
      { user: env.user, db: '5', resp: '2' }],
    ['an object with the default host and conn options', (n) => ({ port: env.port, name: n, commandTimeout: 1000, reconnect: { attempts: 2 } }),
      { user: 'default', db: '0', resp: '3' }],
  ];
  for (const [label, target, expected] of cases) {
    test(label, async (t) => {
      const name = `kesta-connect-${Math.random().toString(16).slice(2, 10)}`;
      const made = target(name);
      if (made === null) return t.skip('the server is not on the default port');
      const client = await connect(made);
      try {
        const info = await clientInfo(name);
        for (const [field, value] of Object.entries(expected)) assert.equal(info[field], value, field);
        const key = env.uniqueKey('connect');
        await client.set(key, 'v');
        assert.equal(await client.get(key), 'v');
        await client.del(key);
      } finally {
        await client.quit();
      }
    });
  }

  test('a cluster by object', env.needsCluster, async () => {
    const client = await connect({ cluster: env.clusterPorts.map((port) => ['127.0.0.1', port]), protocol: 2 });
    try {
      const key = env.uniqueKey('connect-cluster');
      await client.set(key, 'c');
      assert.equal(await client.get(key), 'c');
    } finally {
      await client.quit();
    }
  });

  test('rediss:// turns TLS on: a plain server fails the handshake', async () => {
    await assert.rejects(connect(`rediss://u:${SECRET}@${at}?connectTimeout=2000`), (error) => {
      assert.equal(error.code, 'GenericFailure');
      hidesSecrets(error);
      return true;
    });
  });

  test('an IPv6 host in brackets reaches conn without them', async () => {
    const port = 1; // nothing listens there
    await assert.rejects(connect(`redis://u:${SECRET}@[::1]:${port}/1`), (error) => {
      assert.match(error.message, /^IO Error: /);
      assert.equal(error.address, `::1:${port}`);
      hidesSecrets(error);
      return true;
    });
  });

  test('a wrong password rejects without showing it', async () => {
    await assert.rejects(connect(`redis://${env.user}:${SECRET}@${at}`), (error) => {
      assert.match(error.message, /^Authentication Error: /);
      hidesSecrets(error);
      return true;
    });
  });
});

describe('connect refuses bad targets at once', () => {
  const url = (rest) => `redis://u:${SECRET}@${rest}`;
  const cases = [
    ['a number', 6379, /the target must be/],
    ['null', null, /the target must be/],
    ['another scheme', `http://u:${SECRET}@h`, /scheme must be redis or rediss/],
    ['no scheme', 'localhost:6379', /scheme must be/],
    ['a single slash', `redis:/u:${SECRET}@h`, /must start with redis:\/\//],
    ['a port out of range', url('h:65536'), /URL is malformed/],
    ['a port that is no number', url('h:port'), /URL is malformed/],
    ['bad percent-encoding', `redis://u:${SECRET}%zz@h`, /password in the URL/],
    ['a database out of range', url('h/256'), /URL path/],
    ['a path that is no database', url('h/db0'), /URL path/],
    ['an unknown query key', url('h?password=x'), /unknown URL query key "password"/],
    ['a repeated query key', url('h?name=a&name=b'), /`name` is given more than once/],
    ['protocol 4', url('h?protocol=4'), /`protocol` must be 2 or 3/],
    ['a timeout that is no number', url('h?commandTimeout=soon'), /`commandTimeout`/],
    ['a fragment', url('h#x'), /fragment/],
    ['an unknown key', { host: 'h', password: SECRET, pasword: SECRET }, /Unknown option `pasword`/],
    ['host and cluster', { host: 'h', cluster: [['h', 1]] }, /one of `host`\/`port`, `cluster` and `sentinel`/],
    ['a port as a string', { port: '6379', password: SECRET }, /`port`/],
    ['an empty host', { host: '' }, /`host`/],
    ['a bad cluster node', { cluster: [['h', 1], ['h']] }, /`cluster\[1\]`/],
    ['an empty cluster', { cluster: [] }, /`cluster`/],
    ['database 256', { database: 256, password: SECRET }, /`database`/],
    ['protocol "3"', { protocol: '3' }, /`protocol`/],
    ['a sentinel that is no object', { sentinel: 'mymaster' }, /`sentinel`/],
    ['a bad conn option', { password: SECRET, commandTimeout: -1 }, /`commandTimeout`/],
  ];
  for (const [label, target, message] of cases) {
    test(label, () => {
      assert.throws(() => connect(target), (error) => {
        assert.equal(error.code, 'InvalidArg');
        assert.match(error.message, message);
        hidesSecrets(error);
        return true;
      });
    });
  }

  // The user information runs to the last '@'; however the rest is
  // malformed, no fragment of it shows. USER and PASS share no three
  // characters with any text of connect.
  const USER = 'Uq7xJ';
  const PASS = 'Hk2Zq9Wp';
  const malformed = [
    ['a raw ? in the password', 'redis://u:1234?HUNTER2@127.0.0.1:6379', /percent-encode/],
    ['a raw ? and a query key', `redis://${USER}:${PASS}?k=v@127.0.0.1:6379/0?name=x`, /percent-encode/],
    ['a raw / in the password', `redis://${USER}:${PASS}/${PASS}@127.0.0.1:6379`, /percent-encode/],
    ['a raw # in the password', `redis://${USER}:${PASS}#${PASS}@127.0.0.1`, /percent-encode/],
    ['a raw \\ in the password', `redis://${USER}:${PASS}\\${PASS}@127.0.0.1`, /percent-encode/],
    ['a path and a query before the last @', `redis://${USER}:1/0?${PASS}=1@127.0.0.1:6379`, /percent-encode/],
    ['no @ at all: a user:password read as host:port', `redis://${USER}:${PASS}`, /URL is malformed/],
    ['no @ at all, then a query', `redis://${USER}:${PASS}?${PASS}`, /URL is malformed/],
    ['a password with @ and a bad port', `redis://${USER}:${PASS}@${PASS}@127.0.0.1:port`, /URL is malformed/],
    ['an unclosed IPv6 host', `redis://${USER}:${PASS}@[::1`, /URL is malformed/],
    ['a bad path after good credentials', `redis://${USER}:${PASS}@127.0.0.1/${PASS}`, /URL path/],
    ['bad percent-encoding in the user', `redis://${USER}%zz:${PASS}@127.0.0.1`, /user name in the URL/],
    ['a bad query key after credentials', `redis://${USER}:${PASS}@127.0.0.1?${'x'.repeat(3)}=1`, /unknown URL query key "xxx"/],
    ['an @ in a query after a path', 'redis://127.0.0.1/0?name=a@b', /percent-encode/],
  ];
  for (const [label, target, message] of malformed) {
    test(`no fragment of the user information shows: ${label}`, () => {
      assert.throws(() => connect(target), (error) => {
        assert.equal(error.code, 'InvalidArg');
        assert.match(error.message, message);
        const shown = `${error.message}\n${error.stack}`;
        for (const secret of [USER, PASS, 'HUNTER2']) {
          for (let i = 0; i + 3 <= secret.length; i += 1) {
            assert.ok(!shown.includes(secret.slice(i, i + 3)), `"${secret.slice(i, i + 3)}" shown: ${error.message}`);
          }
        }
        return true;
      });
    });
  }

  test('a password that is not a string is named by its type', () => {
    for (const password of [{ password: SECRET }, 20240611]) {
      assert.throws(() => connect({ port: 1, password }), (error) => {
        assert.equal(error.code, 'StringExpected');
        assert.equal(error.message,
          `Failed to convert JavaScript value \`${typeof password === 'number' ? 'Number' : 'Object'}\` into a UTF-8 string`);
        assert.ok(!`${error.message}${error.stack}`.includes('20240611'));
        hidesSecrets(error);
        return true;
      });
    }
  });
});
