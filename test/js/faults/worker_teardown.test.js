'use strict';
// Clients made in a worker thread end with it: after 20 workers are
// terminated with calls in flight (a blocking read among them, some still
// connecting), the server sees none of their connections and the process
// holds no more file descriptors than before, while a client of the main
// thread keeps working on its own connection.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { rawCommand } = require('../helpers/resp');

const root = path.join(__dirname, '..', '..', '..');
const bounded = { timeout: 90_000 };

// The workers' clients select this database, so that CLIENT LIST tells
// their connections from everyone else's.
const DB = 13;

const openFds = () => fs.readdirSync('/proc/self/fd').length;

async function connectionsInDb() {
  const text = (await rawCommand(env.port, 'CLIENT', 'LIST')).toString();
  return text.split('\n').filter((line) => line.includes(` db=${DB} `)).length;
}

// `connected`: message once the client is made and its calls are in flight;
// otherwise at once, while conn is still on its way.
const workerBody = (connected) => `
  const { parentPort } = require('node:worker_threads');
  const k = require(${JSON.stringify(path.join(root, 'index.js'))});
  const pending = k.conn(k.Server.hostPort(${JSON.stringify(env.host)}, ${env.port}), null, null, ${DB});
  pending.then((client) => {
    for (let i = 0; i < 500; i += 1) {
      const key = 'kesta-test:worker-teardown:' + (i % 7);
      (i % 2 ? client.set(key, 'v' + i) : client.get(key)).catch(() => {});
    }
    // Never settles while the worker lives: a read that blocks without limit.
    client.xnext('g', 'c', 1, 0, false, 'kesta-test:worker-teardown:stream:' + Math.random()).catch(() => {});
    ${connected ? "parentPort.postMessage('busy');" : ''}
  }, () => {});
  ${connected ? '' : "parentPort.postMessage('busy');"}
`;

describe('worker threads terminated with clients in use', env.needsServer, () => {
  test('20 workers: no connection and no file descriptor left', bounded, async () => {
    const main = await env.addon.conn(env.standalone(), null, null, DB);
    try {
      const key = env.uniqueKey('main-during-teardown');
      await main.set(key, 'before');
      assert.ok(await env.eventually(async () => (await connectionsInDb()) === 1));
      const fdsBefore = openFds();

      for (let round = 0; round < 2; round += 1) {
        const workers = Array.from({ length: 10 }, (_, i) => new Worker(workerBody(i % 5 !== 0), { eval: true }));
        await Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))));
        if (round === 0) assert.ok((await connectionsInDb()) > 1, 'the workers connected');
        await Promise.all(workers.map((w) => w.terminate()));
      }

      // Generous bounds: the server notices closed connections on its own time.
      assert.ok(await env.eventually(async () => (await connectionsInDb()) === 1, 400, 50),
        `${await connectionsInDb()} connections in db ${DB}`);
      assert.ok(await env.eventually(() => openFds() <= fdsBefore, 400, 50), `${openFds()} fds, ${fdsBefore} before`);

      // The main thread's client was never touched.
      assert.equal(await main.get(key), 'before');
      assert.equal(await connectionsInDb(), 1);
    } finally {
      await main.quit();
    }
  });
});
