'use strict';
// A deployment behind sentinels (with a password and an ACL user on the
// sentinels): connecting through them, the descriptor's checks, the texts of
// failed connects, and a replica-role client through the loss of its replica.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { conn, Server } = require('../../../index.js');
const { connect, sentinel } = require('../../../extra.js');
const { startSentinel } = require('../../support/sentinel');
const { freePort } = require('../../support/servers');
const { rawCommand } = require('../helpers/resp');
const { uniqueKey } = require('../helpers/env');

const PASSWORD = 'sentinel-secret';

describe('sentinel() descriptors', () => {
  const node = [['127.0.0.1', 26379]];
  const refused = [
    ['nodes not an array', ['x', 'm']],
    ['no sentinel', [[], 'm'], /nodes/],
    ['empty name', [node, ''], /masterName/],
    ['a name with a space', [node, 'a b'], /masterName/],
    ['a name not a string', [node, 7], /masterName/],
    ['unknown option', [node, 'm', { db: 1 }], /db/],
    ['bad role', [node, 'm', { role: 'primary' }], /role/],
    ['username without password', [node, 'm', { username: 'u' }], /password/],
    ['password not a string', [node, 'm', { password: 5 }], /password/],
    ['tls not an object', [node, 'm', { tls: 'yes' }], /tls/],
  ];
  for (const [what, args, message] of refused) {
    test(`refuses ${what} with InvalidArg`, () => {
      assert.throws(
        () => sentinel(...args),
        (error) => error.code === 'InvalidArg' && (message === undefined || message.test(error.message)),
      );
    });
  }

  test('is a Server, and kesta itself is unchanged', () => {
    assert.ok(sentinel(node, 'm', { role: 'replica', username: 'u', password: 'p', tls: false }) instanceof Server);
    assert.deepEqual(Object.keys(require('../../../index.js')), ['conn', 'Kesta', 'Server']);
  });
});

describe('behind sentinels', () => {
  let deployment;
  before(async () => {
    deployment = await startSentinel({ password: PASSWORD, aclUser: 'watcher' });
  });
  after(async () => {
    if (deployment) await deployment.stop();
  });

  test('connects through the sentinels and serves every result form', async () => {
    const client = await conn(sentinel(deployment.nodes(), deployment.name, { password: PASSWORD }));
    try {
      const key = uniqueKey('sentinel');
      assert.equal(await client.set(key, 'v'), undefined);
      assert.equal(await client.get(key), 'v');
      assert.deepEqual(Buffer.from(await client.getB(key)), Buffer.from('v'));
      // On the master the sentinels name.
      assert.equal(String(await rawCommand(deployment.masterPort, 'GET', key)), 'v');
      assert.equal(await client.get(uniqueKey('none')), null);
      assert.equal(await client.exist(key), 1);
      assert.equal(await client.hincrby(`${key}:h`, 'f', 2), 2);
      assert.deepEqual(await client.hmget(`${key}:h`, ['f', 'g']), ['2', null]);
      assert.equal(await client.sadd(`${key}:s`, ['a']), 1);
      assert.deepEqual((await client.smembers(`${key}:s`)).map((m) => Buffer.from(m).toString()), ['a']);
      assert.equal(await client.zincrby(`${key}:z`, 'm', 1.5), 1.5);
      assert.equal(await client.del([key, `${key}:h`, `${key}:s`, `${key}:z`]), 4);
    } finally {
      await client.quit();
    }
  });

  test('logs in to the sentinels with an ACL user, past a sentinel that is down', async () => {
    const down = await freePort();
    const nodes = [['127.0.0.1', down], ...deployment.nodes()];
    const client = await conn(sentinel(nodes, deployment.name, { username: 'watcher', password: PASSWORD }));
    try {
      const key = uniqueKey('acl');
      await client.set(key, '1');
      assert.equal(await client.get(key), '1');
      // connect's target object makes the same descriptor.
      const same = await connect({ sentinel: { nodes, masterName: deployment.name, username: 'watcher', password: PASSWORD } });
      assert.equal(await same.get(key), '1');
      await same.quit();
    } finally {
      await client.quit();
    }
  });

  test('rejects with a Sentinel Error that says what failed', async () => {
    const down = await freePort();
    const cases = [
      [sentinel(deployment.nodes(), 'no-such-master', { password: PASSWORD }),
        /^Sentinel Error: No sentinel knows a master named 'no-such-master'\.$/],
      [sentinel([['127.0.0.1', down]], deployment.name),
        new RegExp(`^Sentinel Error: No sentinel answered for '${deployment.name}': 127\\.0\\.0\\.1:${down} \\(IO Error: .*ConnectionRefused`)],
      [sentinel(deployment.nodes().slice(0, 1), deployment.name, { password: 'wrong' }),
        /^Sentinel Error: No sentinel answered .*\((Authentication|Unknown) Error: WRONGPASS/],
    ];
    for (const [server, message] of cases) {
      await assert.rejects(conn(server, undefined, undefined, undefined, undefined, { reconnect: false }), (error) => {
        assert.match(error.message, message);
        return true;
      });
    }
    // The wrong password never shows.
    await assert.rejects(conn(sentinel(deployment.nodes(), deployment.name, { password: 'hunter2-wrong' })), (error) =>
      !error.message.includes('hunter2-wrong'));
  });

  test('a replica-role client reads from a replica and keeps reading through its loss', async (t) => {
    const key = uniqueKey('replica');
    const writer = await conn(sentinel(deployment.nodes(), deployment.name, { password: PASSWORD }));
    const name = `kesta-replica-${process.pid}`;
    const reader = await conn(
      sentinel(deployment.nodes(), deployment.name, { password: PASSWORD, role: 'replica' }),
      undefined, undefined, undefined, undefined,
      { name, reconnect: { attempts: 40, minDelay: 50, maxDelay: 200 } },
    );
    try {
      await writer.set(key, 'seen');
      let value = null;
      for (let i = 0; i < 50 && value !== 'seen'; i += 1) value = await reader.get(key);
      assert.equal(value, 'seen');
      await assert.rejects(reader.set(key, 'x'), /READONLY/);
      // The replica it reads from goes; the other one serves.
      const lists = await Promise.all(deployment.replicaPorts.map((port) => rawCommand(port, 'CLIENT', 'LIST')));
      const serving = deployment.replicaPorts[lists.findIndex((list) => String(list).includes(`name=${name}`))];
      assert.ok(serving, 'the reader is on a replica');
      const loop = (async () => {
        const failures = [];
        for (let i = 0; i < 400; i += 1) {
          try {
            assert.equal(await reader.get(key), 'seen');
          } catch (error) {
            failures.push(error.message);
          }
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        return failures;
      })();
      await new Promise((resolve) => setTimeout(resolve, 100));
      await deployment.process(serving).kill('SIGKILL');
      const failures = await loop;
      t.diagnostic(`reads failed through the loss: ${failures.length}`);
      assert.deepEqual(failures, []);
      const now = await Promise.all(
        deployment.replicaPorts.filter((p) => p !== serving).map((port) => rawCommand(port, 'CLIENT', 'LIST')),
      );
      assert.ok(now.some((list) => String(list).includes(`name=${name}`)), 'the reader moved to the other replica');
    } finally {
      await reader.quit();
      await writer.quit();
    }
  });
});
