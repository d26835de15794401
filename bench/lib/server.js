'use strict';
// The Redis server a bench run talks to: REDIS_HOST/REDIS_PORT if given, else one
// started for the run (through the project's test support when it is there).

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {RawRedis} = require('./raw-redis');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const QUIET_ARGS = ['--save', '', '--appendonly', 'no'];

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForPing(host, port, attempts = 100) {
  let lastError;
  for (let i = 0; i < attempts; i++) {
    try {
      const raw = await RawRedis.connect(host, port);
      try {
        if ((await raw.command('PING')) === 'PONG') return;
      } finally {
        raw.close();
      }
    } catch (err) {
      lastError = err;
    }
    await sleep(50);
  }
  throw new Error(`redis-server on ${host}:${port} did not answer PING: ${lastError?.message}`);
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function startOwnServer() {
  const port = await freeLoopbackPort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-bench-redis-'));
  const child = spawn('redis-server', [
    '--port', String(port), '--bind', '127.0.0.1', '--dir', dir, ...QUIET_ARGS,
  ], {stdio: ['ignore', 'ignore', 'inherit']});
  const spawned = new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  await spawned;
  try {
    await waitForPing('127.0.0.1', port);
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
  return {
    host: '127.0.0.1',
    port,
    pid: child.pid,
    via: 'bench/lib/server.js',
    async stop() {
      // The child object targets exactly the pid we started.
      child.kill('SIGTERM');
      if (!(await waitForExit(child, 5000))) {
        child.kill('SIGKILL');
        await waitForExit(child, 5000);
      }
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

async function startFromTestSupport() {
  const file = path.join(REPO_ROOT, 'test', 'support', 'servers.js');
  if (!fs.existsSync(file)) return null;
  const support = require(file);
  if (typeof support.startStandalone !== 'function') return null;
  const server = await support.startStandalone({args: QUIET_ARGS});
  await waitForPing('127.0.0.1', server.port);
  return {
    host: '127.0.0.1',
    port: server.port,
    pid: server.pid,
    via: 'test/support/servers.js',
    stop: async () => server.stop(),
  };
}

async function startServer(log = () => {}) {
  if (process.env.REDIS_PORT) {
    const host = process.env.REDIS_HOST || '127.0.0.1';
    const port = Number(process.env.REDIS_PORT);
    await waitForPing(host, port, 20);
    return {host, port, pid: null, via: 'REDIS_HOST/REDIS_PORT', stop: async () => {}};
  }
  try {
    const server = await startFromTestSupport();
    if (server) return server;
  } catch (err) {
    log(`test/support/servers.js could not start a server (${err.message}); starting one here`);
  }
  return startOwnServer();
}

module.exports = {startServer};
