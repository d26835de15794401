'use strict';
// Passwords: never in an error message or stack, whoever refuses them and
// however. Where they are sent is the handshake's suite (test/js/handshake.test.js).

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { startFakeServer } = require('../../support/fake_server');

const { conn, Server } = env.addon;
const bounded = { timeout: 60_000 };

const SECRET = 'pw-5c1e7d9b-never-shown';

function assertNoSecret(error, secrets = [SECRET]) {
  const text = `${error && error.message}\n${error && error.stack}\n${String(error)}`;
  for (const secret of secrets) assert.ok(!text.includes(secret), `the password leaked: ${text}`);
}

// Error texts real servers send when they refuse the handshake: unknown
// commands are echoed with their arguments, the password among them.
const echoRefusal = (args) =>
  `-ERR unknown command '${args[0]}', with args beginning with: ${args.slice(1).map((a) => `'${a}'`).join(' ')} \r\n`;

describe('a refused password is never shown', () => {
  for (const protocol of [2, 3]) {
    test(`a wrong password on a real server (RESP${protocol})`, { ...env.needsAcl, ...bounded }, async () => {
      await assert.rejects(conn(env.standalone(), env.user, SECRET, undefined, protocol), (error) => {
        assert.equal(error.code, 'GenericFailure');
        assert.match(error.message, /^Authentication Error: /);
        assertNoSecret(error, [SECRET, env.password]);
        return true;
      });
    });

    const handshakes = [
      ['refuses the handshake command, echoing it', echoRefusal],
      ['answers the handshake with a bare error', () => '-\r\n'],
      ['refuses with WRONGPASS', () => '-WRONGPASS invalid username-password pair or user is disabled.\r\n'],
      ['closes the connection on the handshake', () => ({ then: 'close' })],
      ['sends a malformed reply to the handshake', (args) => `?${args.join(' ')}\r\n`],
    ];
    for (const [name, refuse] of handshakes) {
      test(`a server that ${name} (RESP${protocol})`, bounded, async () => {
        const fake = await startFakeServer({
          answer: (args) => (['HELLO', 'AUTH'].includes(args[0].toUpperCase()) ? refuse(args) : undefined),
        });
        try {
          const server = Server.hostPort(fake.host, fake.port);
          for (const user of [null, 'someone']) {
            await assert.rejects(conn(server, user, SECRET, undefined, protocol), (error) => {
              assert.equal(error.code, 'GenericFailure');
              assert.match(error.message, /^[A-Za-z ]+: /);
              assertNoSecret(error);
              return true;
            });
          }
          assert.ok(fake.commands.some((args) => args.includes(SECRET)), 'the password was sent');
        } finally {
          await fake.close();
        }
      });
    }
  }

  // Only an echo of the sent handshake is redacted; the server's own words
  // stay as they are, even when the password is one of them.
  for (const protocol of [2, 3]) {
    test(`a password that is a word of WRONGPASS leaves it intact (RESP${protocol})`, { ...env.needsAcl, ...bounded }, async () => {
      await assert.rejects(conn(env.standalone(), env.user, 'invalid', undefined, protocol), (error) => {
        assert.equal(error.message, 'Authentication Error: WRONGPASS invalid username-password pair or user is disabled.');
        return true;
      });
    });

    test(`a server's echo of the handshake shows it with the password redacted (RESP${protocol})`, bounded, async () => {
      const fake = await startFakeServer({
        answer: (args) => (['HELLO', 'AUTH'].includes(args[0].toUpperCase()) ? echoRefusal(args) : undefined),
      });
      try {
        const server = Server.hostPort(fake.host, fake.port);
        for (const [user, password] of [[null, SECRET], ['someone', 'command'], ['args', 'args']]) {
          const error = await conn(server, user, password, undefined, protocol).catch((e) => e);
          const sent = fake.commands.at(-1);
          assert.equal(sent.at(-1), password);
          const shown = [...sent.slice(0, -1), '(redacted)'];
          assert.equal(error.message, `Unknown Error: ${echoRefusal(shown).slice(1, -2)}`);
        }
      } finally {
        await fake.close();
      }
    });
  }

  // A password of the wrong type is refused at once, without showing it.
  const wrongTypes = [
    ['a number', 31415926535],
    ['an object', { secret: SECRET }],
    ['an array', [SECRET]],
    ['a Buffer', Buffer.from(SECRET)],
    ['a boxed string', Object(SECRET)],
  ];
  for (const [name, password] of wrongTypes) {
    test(`a password given as ${name} throws without showing it`, () => {
      assert.throws(() => conn(Server.hostPort('127.0.0.1', 1), 'user', password), (error) => {
        assert.equal(error.code, 'StringExpected');
        assertNoSecret(error, [SECRET, '31415926535']);
        return true;
      });
    });
  }
});
