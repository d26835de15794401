'use strict';
// A server that breaks the protocol: the affected calls reject with the
// protocol or IO kind, that connection is dropped and made again, and another
// client of the same server keeps its connection.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { track } = require('../helpers/settle');
const { startFakeServer } = require('../../support/fake_server');

const { conn, Server } = env.addon;

function peersThatSaw(fake, key) {
  return fake.peers.filter((peer) => peer.commands.some((args) => args[1] === key));
}

const faults = [
  // [name, bytes the server writes, what it does next, the kinds allowed]
  ['an unknown type byte', '?what\r\n', undefined, /^Protocol Error: /],
  ['a bulk length that is not a number', '$1x\r\nab\r\n', undefined, /^Protocol Error: /],
  ['a negative aggregate length below -1', '*-5\r\n', undefined, /^Protocol Error: /],
  ['a bulk string without its CRLF', '$2\r\nabXY', undefined, /^Protocol Error: /],
  ['a close in the middle of a bulk string', '$10\r\nhal', 'close', /^IO Error: /],
  ['a close in the middle of an array', '*3\r\n:1\r\n', 'close', /^IO Error: /],
  // Announced sizes are not trusted for allocation.
  ['an array announcing four billion elements, then a close', '*4294967295\r\n:1\r\n', 'close', /^IO Error: /],
  ['a map announcing two billion pairs, then a close', '%2147483647\r\n:1\r\n', 'close', /^IO Error: /],
  ['a bulk string announcing 512 MiB, then a close', '$536870912\r\nabc', 'close', /^IO Error: /],
  ['an array longer than any server sends', '*4294967297\r\n', undefined, /^Protocol Error: /],
  ['nesting deeper than 1024', '*1\r\n'.repeat(1025), undefined, /^Protocol Error: /],
];

// Bounds each test that would otherwise hang on a Promise that never settles.
const bounded = { timeout: 60_000 };

describe('a server that breaks the protocol', () => {
  for (const protocol of [2, 3]) {
    for (const [name, bytes, then, kind] of faults) {
      test(`${name} (RESP${protocol})`, bounded, async () => {
        const fake = await startFakeServer({
          answer: (args) => (args[0] === 'GET' && args[1] === 'broken' ? { write: bytes, then } : undefined),
        });
        const server = Server.hostPort(fake.host, fake.port);
        const victim = await conn(server, undefined, undefined, undefined, protocol);
        const bystander = await conn(server, undefined, undefined, undefined, protocol);
        try {
          await victim.set('k', 'v');
          assert.equal(await bystander.get('bystander'), null);
          await assert.rejects(victim.get('broken'), (error) => {
            assert.equal(error.code, 'GenericFailure');
            assert.match(error.message, kind);
            return true;
          });
          // Every connection that carried the broken reply was dropped (the
          // command is attempted up to 3 times, each on a fresh connection)...
          const carried = peersThatSaw(fake, 'broken');
          assert.ok(carried.length >= 1 && carried.length <= 3, `${carried.length} attempts`);
          assert.ok(await env.eventually(() => carried.every((peer) => peer.closed)));
          // ...and the victim's next call goes out on a new one.
          assert.equal(await victim.get('k'), 'v');
          const [after] = fake.peers.filter((peer) => peer.commands.some(([n, key]) => n === 'GET' && key === 'k'));
          assert.ok(after && !carried.includes(after));
          // The bystander still uses its first connection.
          const [first] = peersThatSaw(fake, 'bystander');
          assert.equal(await bystander.get('still'), null);
          assert.deepEqual(peersThatSaw(fake, 'still'), [first]);
          assert.equal(first.closed, false);
        } finally {
          await Promise.allSettled([victim.quit(), bystander.quit()]);
          await fake.close();
        }
      });
    }
  }

  test('calls queued behind a malformed reply all settle once, each with a value or a coded Error', bounded, async () => {
    const fake = await startFakeServer({
      answer: (args) => (args[1] === 'broken' ? '$-7\r\n' : undefined),
    });
    const client = await conn(Server.hostPort(fake.host, fake.port));
    try {
      const promises = [];
      for (let i = 0; i < 200; i += 1) promises.push(client.get(i === 100 ? 'broken' : `k${i}`));
      const calls = promises.map((promise) => track(promise).seen);
      // The trackers were attached first, so they have all run once this settles.
      await Promise.allSettled(promises);
      for (const seen of calls) {
        assert.equal(seen.settled, 1);
        if (seen.error) {
          assert.equal(seen.error.code, 'GenericFailure');
          assert.match(seen.error.message, /^(Protocol Error|IO Error|Canceled): /);
        } else {
          assert.equal(seen.value, null);
        }
      }
      assert.match(calls[100].error.message, /^Protocol Error: /);
      assert.equal(await client.get('after'), null);
    } finally {
      await client.quit();
      await fake.close();
    }
  });

  test('a reply that never ends keeps only its own connection waiting, until that connection drops', bounded, async () => {
    const fake = await startFakeServer({
      answer: (args) => (args[1] === 'endless' ? { write: '*2\r\n:1\r\n', then: 'hang' } : undefined),
    });
    const server = Server.hostPort(fake.host, fake.port);
    const victim = await conn(server);
    const bystander = await conn(server);
    try {
      const stuck = track(victim.get('endless')).seen;
      assert.ok(await env.eventually(() => fake.commands.some((args) => args[1] === 'endless')));
      // Another client's round trips go on meanwhile.
      for (let i = 0; i < 20; i += 1) assert.equal(await bystander.get(`k${i}`), null);
      assert.equal(stuck.settled, 0);

      // Each attempt of the command (up to 3) hangs on a fresh connection.
      assert.ok(
        await env.eventually(() => {
          fake.dropHung();
          return stuck.settled === 1;
        }),
      );
      assert.equal(stuck.error.code, 'GenericFailure');
      assert.match(stuck.error.message, /^IO Error: /);
      assert.equal(await victim.get('k'), null);
      assert.equal(await bystander.get('k'), null);
      assert.ok(peersThatSaw(fake, 'endless').every((peer) => peer.closed));
      assert.equal(fake.peers.filter((peer) => !peer.closed).length, 2);
    } finally {
      await Promise.allSettled([victim.quit(), bystander.quit()]);
      await fake.close();
    }
  });
});
