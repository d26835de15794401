'use strict';
// Real redis-server processes for the tests: one standalone server with an ACL
// user, and a three-node cluster, all on free loopback ports in a temporary
// directory, without persistence. Everything started here is stopped by pid,
// whatever way the process ends.
//
//   node test/support/servers.js run -- <command...>
//
// runs the command with KESTA_REDIS_HOST, KESTA_REDIS_PORT, KESTA_REDIS_USER,
// KESTA_REDIS_PASSWORD and KESTA_CLUSTER_PORTS set, and exits with its status.

const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const HOST = '127.0.0.1';
// The server and its command-line tool: by name on PATH unless given (the
// matrix runs other servers through wrappers of these names).
const SERVER_BIN = process.env.KESTA_REDIS_SERVER || 'redis-server';
const CLI_BIN = process.env.KESTA_REDIS_CLI || 'redis-cli';
const ACL_USER = 'kesta';
const READY_TIMEOUT_MS = 10_000;
const CLUSTER_TIMEOUT_MS = 30_000;
const STOP_GRACE_MS = 5_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- bookkeeping: what must be stopped if the process ends early ----

const running = new Set(); // ServerProcess instances with a live child
const tempDirs = new Set();
let handlersInstalled = false;

function onExit() {
  // Synchronous last resort: no time left for a graceful shutdown.
  for (const server of running) server.killNow();
  for (const dir of tempDirs) removeDirSync(dir);
}

// While the CLI runs a command it takes signals itself (to end the command first).
let signalHook = null;
let signalSeen = false;

function onSignal(signal) {
  if (signalSeen) {
    // A second signal: stop waiting for anything.
    onExit();
    process.exit(128 + os.constants.signals[signal]);
  }
  signalSeen = true;
  if (signalHook) {
    signalHook(signal);
    return;
  }
  stopEverything().finally(() => process.exit(128 + os.constants.signals[signal]));
}

function installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  process.on('exit', onExit);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, onSignal);
}

async function stopEverything() {
  await Promise.all([...running].map((server) => server.stop()));
  for (const dir of tempDirs) removeDirSync(dir);
}

function removeDirSync(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.delete(dir);
}

const TEMP_PREFIX = 'kesta-redis-';
const OWNER_FILE = 'owner.pid';

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// Directories left by a process that died without its exit handlers (a native
// abort, SIGKILL); its servers died with it (see spawnServer).
function removeAbandonedDirs() {
  let names = [];
  try {
    names = fs.readdirSync(os.tmpdir()).filter((name) => name.startsWith(TEMP_PREFIX));
  } catch {
    return;
  }
  for (const name of names) {
    const dir = path.join(os.tmpdir(), name);
    try {
      const owner = Number(fs.readFileSync(path.join(dir, OWNER_FILE), 'utf8'));
      if (owner > 0 && !isAlive(owner)) fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // not ours, or being removed by its owner
    }
  }
}

let sweptAbandonedDirs = false;

async function makeTempDir() {
  if (!sweptAbandonedDirs) {
    sweptAbandonedDirs = true;
    removeAbandonedDirs();
  }
  const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), TEMP_PREFIX));
  tempDirs.add(dir);
  fs.writeFileSync(path.join(dir, OWNER_FILE), String(process.pid));
  installHandlers();
  return dir;
}

// With setpriv (util-linux) the server gets SIGKILL when this process dies in a
// way no handler sees; setpriv execs redis-server, so the pid stays the server's.
// The signal follows the spawning thread, so a worker thread spawns plainly.
const setpriv = require('node:worker_threads').isMainThread
  ? ['/usr/bin/setpriv', '/bin/setpriv'].find((file) => fs.existsSync(file))
  : undefined;

function spawnServer(args) {
  const options = { stdio: 'ignore' };
  if (setpriv) {
    return childProcess.spawn(setpriv, ['--pdeathsig', 'KILL', SERVER_BIN, ...args], options);
  }
  return childProcess.spawn(SERVER_BIN, args, options);
}

// ---- ports ----

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, HOST, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function freePorts(count) {
  const ports = new Set();
  while (ports.size < count) ports.add(await freePort());
  return [...ports];
}

// ---- a minimal RESP exchange, enough for PING and CLUSTER INFO ----

function encodeCommand(args) {
  let out = `*${args.length}\r\n`;
  for (const arg of args) out += `$${Buffer.byteLength(arg)}\r\n${arg}\r\n`;
  return out;
}

// Returns the reply as a string (errors as an Error value), or undefined while incomplete.
function parseSimpleReply(buffer) {
  const lineEnd = buffer.indexOf('\r\n');
  if (lineEnd < 0) return undefined;
  const type = String.fromCharCode(buffer[0]);
  const line = buffer.subarray(1, lineEnd).toString();
  if (type === '+' || type === ':') return line;
  if (type === '-') return new Error(line);
  if (type === '$' || type === '=') {
    const length = Number(line);
    if (length < 0) return '';
    const end = lineEnd + 2 + length;
    if (buffer.length < end + 2) return undefined;
    return buffer.subarray(lineEnd + 2, end).toString();
  }
  return new Error(`unexpected reply type ${JSON.stringify(type)}`);
}

function command(port, args, timeoutMs = 2_000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: HOST, port });
    let received = Buffer.alloc(0);
    const finish = (error, value) => {
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    socket.setTimeout(timeoutMs, () => finish(new Error(`no reply from port ${port}`)));
    socket.once('error', (error) => finish(error));
    socket.once('connect', () => socket.write(encodeCommand(args)));
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      const reply = parseSimpleReply(received);
      if (reply instanceof Error) finish(reply);
      else if (reply !== undefined) finish(null, reply);
    });
    socket.once('end', () => finish(new Error(`connection to port ${port} closed`)));
  });
}

// ---- one redis-server process ----

function configText({ port, dir, logFile, extra = [] }) {
  return [
    `port ${port}`,
    `bind ${HOST}`,
    'protected-mode yes',
    'daemonize no',
    `dir "${dir}"`,
    `logfile "${logFile}"`,
    'save ""',
    'appendonly no',
    ...extra,
    '',
  ].join('\n');
}

class ServerProcess {
  constructor({ port, dir, extraConfig = [], args = [] }) {
    this.port = port;
    this.dir = dir;
    this.args = args;
    this.child = null;
    this.exited = null; // Promise settled when the current child exits
    this.configFile = path.join(dir, 'redis.conf');
    this.logFile = path.join(dir, 'redis.log');
    const config = configText({ port, dir, logFile: this.logFile, extra: extraConfig });
    fs.writeFileSync(this.configFile, config, { mode: 0o600 });
  }

  get pid() {
    return this.child ? this.child.pid : undefined;
  }

  isRunning() {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  async start() {
    if (this.isRunning()) return;
    const logOffset = this.logSize();
    const child = spawnServer([this.configFile, ...this.args]);
    this.child = child;
    this.exited = new Promise((resolve) => {
      child.once('exit', () => {
        running.delete(this);
        resolve();
      });
      child.once('error', (error) => {
        this.spawnError = error;
        running.delete(this);
        resolve();
      });
    });
    running.add(this);
    installHandlers();
    await this.waitReady(logOffset);
  }

  // Ready once this process logged that it listens: a PING alone could be
  // answered by another server on the same port, or refused for want of a password.
  async waitReady(logOffset) {
    const deadline = Date.now() + READY_TIMEOUT_MS;
    for (;;) {
      if (!this.isRunning()) {
        await this.exited;
        const reason = this.spawnError ? this.spawnError.message : 'exited';
        throw new Error(`redis-server on port ${this.port} ${reason}${this.logTail()}`);
      }
      if (/Ready to accept connections/.test(this.readLog(logOffset))) return;
      if (Date.now() > deadline) {
        throw new Error(`redis-server on port ${this.port} not ready in time${this.logTail()}`);
      }
      await sleep(25);
    }
  }

  readLog(offset = 0) {
    try {
      return fs.readFileSync(this.logFile).subarray(offset).toString();
    } catch {
      return '';
    }
  }

  logSize() {
    try {
      return fs.statSync(this.logFile).size;
    } catch {
      return 0;
    }
  }

  logTail() {
    const log = this.readLog().trimEnd();
    return log ? `\n${log.split('\n').slice(-10).join('\n')}` : '';
  }

  // Graceful first; SIGKILL once the grace period is over.
  async stop() {
    if (!this.isRunning()) return;
    const exited = this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.killNow(), STOP_GRACE_MS);
    await exited;
    clearTimeout(timer);
  }

  async kill(signal = 'SIGKILL') {
    if (!this.isRunning()) return;
    const exited = this.exited;
    this.child.kill(signal);
    await exited;
  }

  killNow() {
    // Only signal a child not yet reaped, so the pid cannot belong to anyone else.
    if (this.isRunning()) this.child.kill('SIGKILL');
  }
}

// ---- public API ----

// One extra standalone server that a test owns: it may kill it (kill(), or
// process.kill(pid, 'SIGKILL')) and restart it on the same port.
async function startStandalone({ port, args = [] } = {}) {
  // A port found free may be taken before the server binds it: try another.
  if (port == null) {
    return withRetries(async () => startStandalone({ port: await freePort(), args }));
  }
  const dir = await makeTempDir();
  const server = new ServerProcess({ port, dir, args });
  try {
    await server.start();
  } catch (error) {
    await server.stop();
    removeDirSync(dir);
    throw error;
  }
  return {
    host: HOST,
    port: server.port,
    get pid() {
      return server.pid;
    },
    isRunning: () => server.isRunning(),
    kill: (signal) => server.kill(signal),
    restart: async () => {
      await server.stop();
      await server.start();
    },
    stop: async () => {
      await server.stop();
      removeDirSync(dir);
    },
  };
}

function runTool(file, args, timeoutMs, cwd) {
  return new Promise((resolve, reject) => {
    const child = childProcess.execFile(file, args, { timeout: timeoutMs, killSignal: 'SIGKILL', cwd },
      (error, stdout, stderr) => {
        if (error) {
          error.message += `\n${stdout}${stderr}`;
          reject(error);
        } else {
          resolve(stdout);
        }
      });
    child.stdin?.end();
  });
}

// `info` reads a node's CLUSTER INFO (over TLS, say, for a TLS cluster).
async function waitClusterReady(ports, info = (port) => command(port, ['CLUSTER', 'INFO'])) {
  const deadline = Date.now() + CLUSTER_TIMEOUT_MS;
  for (;;) {
    const infos = await Promise.all(ports.map((port) => info(port).catch((error) => String(error))));
    const ready = infos.every(
      (info) => /^cluster_state:ok\r?$/m.test(info) &&
        new RegExp(`^cluster_known_nodes:${ports.length}\\r?$`, 'm').test(info),
    );
    if (ready) return;
    if (Date.now() > deadline) {
      throw new Error(`cluster on ports ${ports.join(',')} not ok in time:\n${infos.join('\n')}`);
    }
    await sleep(100);
  }
}

const START_ATTEMPTS = 3;

async function withRetries(attempt) {
  for (let left = START_ATTEMPTS; ; left -= 1) {
    try {
      return await attempt();
    } catch (error) {
      if (left <= 1) throw error;
    }
  }
}

// The standalone server with an ACL user and the three-node cluster.
function start() {
  return withRetries(startOnce);
}

async function startOnce() {
  const dir = await makeTempDir();
  const servers = [];
  const stop = async () => {
    await Promise.all(servers.map((server) => server.stop()));
    removeDirSync(dir);
  };
  try {
    const password = crypto.randomBytes(24).toString('base64url');
    // The config holds only the password's hash.
    const passwordHash = crypto.createHash('sha256').update(password).digest('hex');
    const [port, ...rest] = await freePorts(7);
    const clusterPorts = rest.slice(0, 3);
    const busPorts = rest.slice(3, 6);

    const standaloneDir = path.join(dir, 'standalone');
    fs.mkdirSync(standaloneDir);
    servers.push(new ServerProcess({
      port,
      dir: standaloneDir,
      extraConfig: [`user ${ACL_USER} on #${passwordHash} ~* &* +@all`],
    }));
    clusterPorts.forEach((clusterPort, index) => {
      const nodeDir = path.join(dir, `cluster-${clusterPort}`);
      fs.mkdirSync(nodeDir);
      servers.push(new ServerProcess({
        port: clusterPort,
        dir: nodeDir,
        extraConfig: [
          'cluster-enabled yes',
          `cluster-config-file "${path.join(nodeDir, 'nodes.conf')}"`,
          'cluster-node-timeout 5000',
          // The default bus port (port + 10000) may be taken or out of range.
          `cluster-port ${busPorts[index]}`,
        ],
      }));
    });
    await Promise.all(servers.map((server) => server.start()));

    await runTool(CLI_BIN, [
      '--cluster', 'create', ...clusterPorts.map((p) => `${HOST}:${p}`),
      '--cluster-replicas', '0', '--cluster-yes',
    ], CLUSTER_TIMEOUT_MS);
    await waitClusterReady(clusterPorts);

    return { host: HOST, port, user: ACL_USER, password, clusterPorts, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

function environmentFor(servers) {
  return {
    KESTA_REDIS_HOST: servers.host,
    KESTA_REDIS_PORT: String(servers.port),
    KESTA_REDIS_USER: servers.user,
    KESTA_REDIS_PASSWORD: servers.password,
    KESTA_CLUSTER_PORTS: servers.clusterPorts.join(','),
  };
}

// ---- CLI ----

async function runCommand(argv) {
  const separator = argv.indexOf('--');
  const commandLine = separator >= 0 ? argv.slice(separator + 1) : argv;
  if (commandLine.length === 0) {
    process.stderr.write('usage: node test/support/servers.js run -- <command...>\n');
    return 2;
  }
  const servers = await start();
  let child = null;
  let killTimer = null;
  signalHook = (signal) => {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill(signal);
      // A command that ignores the signal gets SIGKILL; the servers stop after it.
      killTimer = setTimeout(() => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }, STOP_GRACE_MS);
    }
  };
  try {
    process.stderr.write(
      `servers: standalone ${servers.host}:${servers.port}, ` +
      `cluster ${servers.clusterPorts.join(',')}\n`,
    );
    child = childProcess.spawn(commandLine[0], commandLine.slice(1), {
      stdio: 'inherit',
      env: { ...process.env, ...environmentFor(servers) },
    });
    const [code, signal] = await new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', (exitCode, exitSignal) => resolve([exitCode, exitSignal]));
    });
    return signal ? 128 + os.constants.signals[signal] : code;
  } finally {
    clearTimeout(killTimer);
    signalHook = null;
    await servers.stop();
  }
}

async function main(argv) {
  if (argv[0] !== 'run') {
    process.stderr.write('usage: node test/support/servers.js run -- <command...>\n');
    return 2;
  }
  return runCommand(argv.slice(1));
}

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      process.stderr.write(`servers: ${error.message}\n`);
      process.exitCode = 1;
    },
  );
}

module.exports = { start, startStandalone, freePort, environmentFor, runTool, SERVER_BIN, CLI_BIN };

// The pieces other topologies (test/support/cluster_topology.js) build on.
module.exports.internals = {
  HOST, ServerProcess, makeTempDir, removeDirSync, freePorts, command, waitClusterReady, withRetries,
};
