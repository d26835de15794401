'use strict';
// What follows the master behind sentinels besides the command connection:
// the subscriber connection (every channel and pattern held again at the new
// master), the blocking connections (a pop in flight is a write, a blocking
// read is sent again), and the watch of the announcements, which leaves a
// sentinel that stops answering.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { conn } = require('../../../index.js');
const { sentinel, subscribe, command } = require('../../../extra.js');
const { startSentinel } = require('../../support/sentinel');
const { makePki, tlsArgs } = require('../../support/tls');
const { RawConnection } = require('../helpers/resp');
const { uniqueKey } = require('../helpers/env');

const UNKNOWN_OUTCOME = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';
const RECONNECT = { reconnect: { attempts: 100, minDelay: 50, maxDelay: 200 } };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function onMaster(deployment, ...args) {
  const connection = await RawConnection.open(await deployment.currentMaster());
  try {
    return await connection.command(...args);
  } finally {
    connection.close();
  }
}

// Publishes on the current master every 50 ms until `arrived()` (bounded).
async function publishUntil(deployment, channel, payload, arrived) {
  for (let i = 0; i < 200 && !arrived(); i += 1) {
    await onMaster(deployment, 'PUBLISH', channel, payload);
    await sleep(50);
  }
}

// Resolves once a connection on `port` runs `cmd` (bounded polling).
async function blockedOn(port, cmd) {
  for (let i = 0; i < 200; i += 1) {
    const connection = await RawConnection.open(port);
    try {
      if (String(await connection.command('CLIENT', 'LIST')).includes(` cmd=${cmd} `)) return;
    } finally {
      connection.close();
    }
    await sleep(25);
  }
  throw new Error(`no ${cmd} blocked on ${port}`);
}

describe('behind sentinels, the other connections follow the master', () => {
  let deployment;
  before(async () => {
    deployment = await startSentinel();
  });
  after(async () => {
    if (deployment) await deployment.stop();
  });

  test('subscriptions (roles master and replica) hold their channel and pattern after SENTINEL FAILOVER', async () => {
    await deployment.waitReady();
    const clients = [];
    try {
      const channel = uniqueKey('follow');
      const watched = [];
      for (const role of ['master', 'replica']) {
        const client = await conn(sentinel(deployment.nodes(), deployment.name, { role }), undefined, undefined,
          undefined, undefined, RECONNECT);
        clients.push(client);
        const entry = { role, messages: [], resubscribed: 0 };
        await subscribe(client, { channels: [channel], patterns: [`${channel}:p:*`] },
          (message) => entry.messages.push(message), { onResubscribe: () => { entry.resubscribed += 1; } });
        watched.push(entry);
      }
      const allHave = (name, payload) => () =>
        watched.every(({ messages }) => messages.some((m) => m.channel === name && m.message === payload));
      await publishUntil(deployment, channel, 'before', allHave(channel, 'before'));
      assert.ok(allHave(channel, 'before')());
      const old = await deployment.currentMaster();
      const promoted = await deployment.failover();
      assert.notEqual(promoted, old);
      // Published on the new master, through the channel and the pattern.
      await publishUntil(deployment, channel, 'after', allHave(channel, 'after'));
      await publishUntil(deployment, `${channel}:p:1`, 'after', allHave(`${channel}:p:1`, 'after'));
      // The master's subscriber moved: it did not wait for the old master to
      // become a replica that passes the new one's messages on.
      assert.ok(watched[0].resubscribed >= 1);
      for (const { role, messages } of watched) {
        const has = (name) => messages.some((m) => m.channel === name && m.message === 'after');
        assert.ok(has(channel), `role ${role}: the channel message after the failover arrived`);
        assert.ok(has(`${channel}:p:1`), `role ${role}: the pattern message after the failover arrived`);
      }
    } finally {
      await Promise.all(clients.map((client) => client.quit()));
    }
  });

  test('blocking calls across SENTINEL FAILOVER: a pop in flight has an unknown outcome, a blocking read is sent again, a new pop goes to the new master', async () => {
    await deployment.waitReady();
    const client = await conn(sentinel(deployment.nodes(), deployment.name), undefined, undefined, undefined,
      undefined, RECONNECT);
    try {
      const [queue, stream, next] = [uniqueKey('q'), uniqueKey('s'), uniqueKey('q2')];
      const old = await deployment.currentMaster();
      const pop = command(client, 'BLPOP', queue, 0).then(() => 'popped', (error) => error.message);
      const read = command(client, 'XREAD', 'BLOCK', 0, 'STREAMS', stream, '0-0');
      await blockedOn(old, 'blpop');
      await blockedOn(old, 'xread');
      const promoted = await deployment.failover();
      assert.equal(await pop, UNKNOWN_OUTCOME);
      await blockedOn(promoted, 'xread');
      await onMaster(deployment, 'XADD', stream, '1-1', 'f', 'v');
      const got = await read;
      assert.deepEqual(Object.keys(got), [stream]);
      assert.deepEqual(got[stream].map(([id]) => String(id)), ['1-1']);
      const again = command(client, 'BLPOP', next, 0);
      await blockedOn(promoted, 'blpop');
      await onMaster(deployment, 'RPUSH', next, 'job');
      assert.deepEqual((await again).map(String), [next, 'job']);
    } finally {
      await client.quit();
    }
  });

  test('a sentinel that stops answering is left by the watch, and the next switch is still followed', async () => {
    await deployment.waitReady();
    const [first, second] = deployment.sentinelPorts;
    const client = await conn(sentinel(deployment.nodes(), deployment.name), undefined, undefined, undefined,
      undefined, { ...RECONNECT, connectTimeout: 1000 });
    const stopped = deployment.process(first);
    try {
      // The client's watch is the one subscribed connection on a sentinel.
      const watchedOn = async (port) => {
        const list = String(await deployment.ask(port, 'CLIENT', 'LIST'));
        return list.split('\n').some((line) => / sub=1 /.test(line));
      };
      const waitWatched = async (ports) => {
        for (let i = 0; i < 400; i += 1) {
          for (const port of ports) if (await watchedOn(port)) return port;
          await sleep(25);
        }
        throw new Error(`no watch on ${ports.join(', ')}`);
      };
      await waitWatched([first]);
      stopped.signal('SIGSTOP');
      await waitWatched(deployment.sentinelPorts.slice(1));
      const named = async () => Number((await deployment.ask(second, 'SENTINEL', 'get-master-addr-by-name', deployment.name))[1]);
      const old = await named();
      await deployment.ask(second, 'SENTINEL', 'FAILOVER', deployment.name);
      let promoted = old;
      for (let i = 0; i < 400 && promoted === old; i += 1) {
        await sleep(25);
        promoted = await named();
      }
      assert.notEqual(promoted, old);
      // The old master still takes writes until the sentinels reconfigure
      // it; a client that followed writes on the new one.
      const key = uniqueKey('followed');
      let landed = false;
      for (let i = 0; i < 200 && !landed; i += 1) {
        await client.set(key, String(i)).catch(() => {});
        const connection = await RawConnection.open(promoted);
        try {
          landed = String(await connection.command('GET', key)) === String(i);
        } finally {
          connection.close();
        }
        if (!landed) await sleep(25);
      }
      assert.ok(landed, 'a write reached the new master');
    } finally {
      stopped.signal('SIGCONT');
      await client.quit();
    }
  });
});

describe('sentinels over TLS', () => {
  let pki;
  let deployment;
  before(async () => {
    pki = await makePki();
    deployment = await startSentinel({ replicas: 1, sentinels: 1, tlsArgs: tlsArgs(pki) });
  });
  after(async () => {
    if (deployment) await deployment.stop();
    if (pki) pki.remove();
  });

  test('asked over TLS with the CA; a CA that signed nothing of theirs fails with a Sentinel Error', async () => {
    const client = await conn(sentinel(deployment.tlsNodes(), deployment.name, { tls: { ca: pki.ca } }));
    try {
      const key = uniqueKey('tls');
      await client.set(key, 'v');
      assert.equal(await client.get(key), 'v');
    } finally {
      await client.quit();
    }
    await assert.rejects(
      conn(sentinel(deployment.tlsNodes(), deployment.name, { tls: { ca: pki.otherCa } }), undefined, undefined,
        undefined, undefined, { connectTimeout: 1000, reconnect: { attempts: 1, minDelay: 1, maxDelay: 1 } }),
      (error) => {
        assert.match(error.message, /^Sentinel Error: /);
        assert.match(error.message, new RegExp(`127\\.0\\.0\\.1:${deployment.tlsNodes()[0][1]}`));
        return true;
      },
    );
  });
});
