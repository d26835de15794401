'use strict';
// The handshake: what a connection sends when it opens (protocol, login,
// database) and only then, seen from the server's side and on the wire.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const env = require('./helpers/env');
const { Monitor } = require('./helpers/monitor');
const { RawConnection } = require('./helpers/resp');
const { connectionsOf } = require('./helpers/connections');
const { startFakeServer } = require('../support/fake_server');

const { conn, Kesta, Server } = env.addon;
const { needsServer, needsAcl, uniqueKey, standalone } = env;
const bounded = { timeout: 60_000 };

const SECRET = 'pw-5c1e7d9b-never-shown';

describe('what conn asks for on opening', needsServer, () => {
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
});

describe('credentials go only into the handshake of the chosen protocol', () => {
  for (const protocol of [2, 3]) {
    test(`on the wire, first connection and reconnection (RESP${protocol})`, bounded, async () => {
      const fake = await startFakeServer();
      const client = await conn(Server.hostPort(fake.host, fake.port), 'someone', SECRET, 4, protocol);
      try {
        await client.set('k', 'v');
        // Drop the connection: the handshake is made again on the next one.
        fake.dropAll();
        assert.ok(
          await env.eventually(async () => {
            try {
              return (await client.get('k')) === 'v';
            } catch {
              return false;
            }
          }),
        );
        assert.ok(fake.peers.length >= 2);
        for (const peer of fake.peers) {
          const handshake = protocol === 3
            ? ['HELLO', '3', 'AUTH', 'someone', SECRET]
            : ['AUTH', 'someone', SECRET];
          assert.deepEqual(peer.commands[0], handshake);
          assert.deepEqual(peer.commands[1], ['SELECT', '4']);
          if (protocol === 2) assert.ok(peer.commands.every(([name]) => name.toUpperCase() !== 'HELLO'));
          const carrying = peer.commands.filter((args) => args.includes(SECRET));
          assert.equal(carrying.length, 1);
        }
      } finally {
        await client.quit();
        await fake.close();
      }
    });

    test(`seen by a real server's MONITOR (RESP${protocol})`, { ...env.needsAcl, ...bounded }, async () => {
      const monitor = await Monitor.open(env.port);
      try {
        const client = await conn(env.standalone(), env.user, env.password, undefined, protocol);
        const key = env.uniqueKey('monitor-auth');
        let ownSet;
        try {
          await client.set(key, 'v');
          ownSet = await monitor.withKey(key);
        } finally {
          await client.quit();
        }
        // Only this client's connection: other test files may be connecting
        // to the same server at the same time.
        const { addr } = monitor.origin(ownSet);
        const seen = monitor.seen
          .filter((args) => monitor.origin(args)?.addr === addr)
          .map((args) => args.map((arg) => arg.toUpperCase()));
        const hello = seen.filter((args) => args[0] === 'HELLO');
        const auth = seen.filter((args) => args[0] === 'AUTH');
        if (protocol === 3) {
          assert.equal(hello.length, 1);
          assert.deepEqual(hello[0].slice(0, 3), ['HELLO', '3', 'AUTH']);
          assert.equal(auth.length, 0);
        } else {
          assert.equal(hello.length, 0);
          assert.equal(auth.length, 1);
        }
        assert.ok(monitor.seen.every((args) => !args.includes(env.password)));
      } finally {
        monitor.close();
      }
    });
  }
});
