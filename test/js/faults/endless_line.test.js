'use strict';
// A server that answers with a status or error line that never ends: the
// client reads up to its line limit (8 MiB), then drops that connection; the
// call the line was for rejects with the protocol kind, and the client
// connects again for the next call.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { startFakeServer } = require('../../support/fake_server');

const { conn, Server } = env.addon;
const bounded = { timeout: 60_000 };

const MiB = 1024 * 1024;
// Far past the limit: a client that took it all would not stop on its own.
const STREAM_CAP = 256 * MiB;

const lines = [
  ['a status line', '+', 'a'],
  ['an error line', '-ERR ', 'e'],
  ['a big number', '(', '7'],
];

describe('a line that never ends', () => {
  for (const protocol of [2, 3]) {
    for (const [name, start, filler] of lines) {
      test(`${name} (RESP${protocol})`, bounded, async () => {
        const fake = await startFakeServer({
          answer: (args) =>
            args[0] === 'GET' && args[1] === 'endless'
              ? { write: start, stream: Buffer.alloc(64 * 1024, filler), upTo: STREAM_CAP }
              : undefined,
        });
        const client = await conn(Server.hostPort(fake.host, fake.port), undefined, undefined, undefined, protocol);
        try {
          await client.set('k', 'v');
          await assert.rejects(client.get('endless'), (error) => {
            assert.equal(error.code, 'GenericFailure');
            assert.equal(error.message, 'Protocol Error: line without CRLF is too long');
            return true;
          });
          // Sent once, on one connection, which is closed after the limit
          // (plus what was in flight) and long before the cap.
          const carried = fake.peers.filter((peer) => peer.commands.some((args) => args[1] === 'endless'));
          assert.equal(carried.length, 1);
          assert.ok(await env.eventually(() => carried[0].closed));
          assert.ok(fake.streamed > 8 * MiB && fake.streamed < STREAM_CAP, `${fake.streamed} bytes streamed`);

          // The next call goes out on a new connection.
          assert.equal(await client.get('k'), 'v');
          const after = fake.peers.filter((peer) => !peer.closed);
          assert.equal(after.length, 1);
          assert.notEqual(after[0], carried[0]);
        } finally {
          await client.quit();
          await fake.close();
        }
      });
    }
  }
});
