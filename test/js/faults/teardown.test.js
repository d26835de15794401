'use strict';
// JavaScript environments that end while calls are in flight: worker threads
// terminated or exiting, the main thread exiting. Each case runs in a child
// process, which must end with status 0 and write nothing to stderr (no
// abort, no fault report, no sanitizer report).

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { describe, test } = require('node:test');

const env = require('../helpers/env');

const root = path.join(__dirname, '..', '..', '..');
const bounded = { timeout: 120_000 };

// Prepended to every case: `connect()` gives a client of the shared server,
// `flood(client, n)` starts n mixed calls and returns their promises.
const prelude = `
  const k = require(${JSON.stringify(path.join(root, 'index.js'))});
  const connect = () => k.conn(k.Server.hostPort(${JSON.stringify(env.host)}, ${env.port}));
  const flood = (client, n, tag = 'teardown') => {
    const calls = [];
    for (let i = 0; i < n; i += 1) {
      const key = 'kesta-test:' + tag + ':' + (i % 13);
      switch (i % 5) {
        case 0: calls.push(client.set(key, Buffer.alloc(256, i))); break;
        case 1: calls.push(client.getB(key)); break;
        case 2: calls.push(client.smembers(key + ':set')); break;
        case 3: calls.push(client.hmgetB(key + ':hash', ['a', 'b', 'c'])); break;
        default: calls.push(client.exist([key, key + ':x'])); break;
      }
    }
    for (const call of calls) call.catch(() => {});
    return calls;
  };
`;

// A worker thread that floods its own client, then tells the parent.
const workerBody = (extra = '') => `
  ${prelude}
  const { parentPort } = require('node:worker_threads');
  connect().then((client) => {
    flood(client, 2000);
    // Never settles while the worker lives: a read that blocks without limit.
    client.xnext('g', 'c', 1, 0, false, 'kesta-test:teardown:stream:' + Math.random()).catch(() => {});
    ${extra}
    parentPort.postMessage('busy');
  });
`;

const cases = [
  ['worker threads terminated mid-flight, round after round', `
    const { Worker } = require('node:worker_threads');
    (async () => {
      for (let round = 0; round < 5; round += 1) {
        const workers = Array.from({ length: 4 }, () => new Worker(${JSON.stringify(workerBody())}, { eval: true }));
        await Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve))));
        await Promise.all(workers.map((w) => w.terminate()));
      }
      // The main thread's own calls are untouched by the workers' ends.
      const client = await connect();
      const results = await Promise.allSettled(flood(client, 2000, 'main'));
      if (results.some((r) => r.status === 'rejected')) throw new Error('a main-thread call failed');
      await client.quit();
      console.log('done');
    })();
  `],
  ['worker threads that exit by themselves with calls in flight', `
    const { Worker } = require('node:worker_threads');
    (async () => {
      for (let round = 0; round < 3; round += 1) {
        const workers = Array.from({ length: 4 }, () =>
          new Worker(${JSON.stringify(workerBody('process.exit(0);'))}, { eval: true }));
        await Promise.all(workers.map((w) => new Promise((resolve) => w.once('exit', resolve))));
      }
      console.log('done');
    })();
  `],
  ['the main thread exiting with calls in flight', `
    connect().then((client) => {
      flood(client, 5000);
      client.xnext('g', 'c', 1, 0, false, 'kesta-test:teardown:stream:' + Math.random()).catch(() => {});
      console.log('done');
      process.exit(0);
    });
  `],
  ['the main thread exiting from a settle callback while others are in flight', `
    connect().then((client) => {
      const calls = flood(client, 5000);
      calls[10].then(() => { console.log('done'); process.exit(0); });
    });
  `],
  ['the main thread exiting with workers mid-flight', `
    const { Worker } = require('node:worker_threads');
    const workers = Array.from({ length: 4 }, () => new Worker(${JSON.stringify(workerBody())}, { eval: true }));
    Promise.all(workers.map((w) => new Promise((resolve) => w.once('message', resolve)))).then(() => {
      console.log('done');
      process.exit(0);
    });
  `],
];

describe('environments torn down with calls in flight', env.needsServer, () => {
  for (const [name, body] of cases) {
    test(name, bounded, () => {
      const out = spawnSync(process.execPath, ['-e', `${prelude}\n${body}`], {
        cwd: root,
        env: process.env,
        encoding: 'utf8',
        timeout: 100_000,
        killSignal: 'SIGKILL',
      });
      assert.equal(out.signal, null, `ended by ${out.signal}\n${out.stderr}`);
      assert.equal(out.status, 0, out.stderr);
      assert.equal(out.stderr, '');
      assert.equal(out.stdout.trim(), 'done');
    });
  }
});
