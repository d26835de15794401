'use strict';
// A cluster that a test or a benchmark owns and changes: masters with
// replicas (a short node timeout, so that a failover takes a couple of
// seconds), fresh empty masters added on demand, and the operator's tool
// (redis-cli --cluster) run as a child process that never blocks the event
// loop. Every server is on a free loopback port in one temporary directory,
// and is stopped by pid; the directory is removed by stop().
//
//   const cluster = await startCluster({ masters: 3, replicas: 1 });
//   cluster.seeds(), await cluster.view(), await cluster.addMaster(),
//   cluster.redisCli([...]), cluster.node(port).signal('SIGSTOP'), await cluster.stop()

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const servers = require('./servers');
const { RawConnection } = require('../js/helpers/resp');

const { HOST, ServerProcess, makeTempDir, removeDirSync, freePorts, command, withRetries } = servers.internals;
const { CLI_BIN } = servers;

const SLOTS = 16384;
const STABLE_TIMEOUT_MS = 60_000;
const TOOL_TIMEOUT_MS = 120_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CRC16/XMODEM of the key's hash tag (or the whole key), as the cluster does.
function keySlot(key) {
  let part = key;
  const open = key.indexOf('{');
  if (open >= 0) {
    const close = key.indexOf('}', open + 1);
    if (close > open + 1) part = key.slice(open + 1, close);
  }
  let crc = 0;
  for (const byte of Buffer.from(part)) {
    crc ^= byte << 8;
    for (let i = 0; i < 8; i += 1) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc % SLOTS;
}

// One key for every slot: keys[slot] hashes to slot.
function keyPerSlot(prefix) {
  const keys = new Array(SLOTS);
  let missing = SLOTS;
  for (let i = 0; missing > 0; i += 1) {
    const key = `${prefix}:${i}`;
    const slot = keySlot(key);
    if (keys[slot] === undefined) {
      keys[slot] = key;
      missing -= 1;
    }
  }
  return keys;
}

// A child process whose output is kept for the error message; `done`
// settles when it exits (rejecting unless it exited with 0).
function spawnTool(file, args, timeoutMs = TOOL_TIMEOUT_MS) {
  const child = childProcess.spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  child.stderr.on('data', (chunk) => {
    output += chunk;
  });
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }, timeoutMs);
  const done = new Promise((resolve, reject) => {
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`${file} ${args.join(' ')} ended with ${signal ?? code}:\n${output}`));
    });
  });
  return { child, done };
}

// Parses CLUSTER NODES into { id, port, flags, master, masterId, failed, slots: [[from, to]] }.
function parseNodes(text) {
  return String(text)
    .trim()
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [id, address, flagText, masterId, , , , linkState, ...slotFields] = line.trim().split(' ');
      const flags = flagText.split(',');
      const slots = [];
      for (const field of slotFields) {
        if (field.startsWith('[')) continue; // a migration in progress
        const [from, to = from] = field.split('-').map(Number);
        slots.push([from, to]);
      }
      return {
        id,
        port: Number(/:(\d+)/.exec(address)[1]),
        flags,
        myself: flags.includes('myself'),
        master: flags.includes('master'),
        masterId: masterId === '-' ? null : masterId,
        failed: flags.includes('fail') || flags.includes('fail?'),
        connected: linkState === 'connected',
        slots,
      };
    });
}

function slotCount(node) {
  return node.slots.reduce((sum, [from, to]) => sum + to - from + 1, 0);
}

class ClusterNode {
  constructor(process, busPort) {
    this.process = process;
    this.port = process.port;
    this.busPort = busPort;
    this.stopped = false; // SIGSTOP sent and no SIGCONT yet
  }

  get pid() {
    return this.process.pid;
  }

  isRunning() {
    return this.process.isRunning();
  }

  // SIGSTOP and SIGCONT; the child object only signals the pid it started.
  signal(name) {
    if (!this.isRunning()) return;
    this.process.child.kill(name);
    if (name === 'SIGSTOP') this.stopped = true;
    if (name === 'SIGCONT') this.stopped = false;
  }

  // Resolves once the process is stopped (SIGSTOP took effect): from then
  // on it answers nothing.
  async stoppedNow() {
    const file = `/proc/${this.pid}/stat`;
    for (let i = 0; i < 1000; i += 1) {
      try {
        // The state follows the command name in parentheses.
        const stat = fs.readFileSync(file, 'utf8');
        if (/^[TtX]/.test(stat.slice(stat.lastIndexOf(')') + 2))) return;
      } catch {
        return; // gone, or no /proc here
      }
      await sleep(1);
    }
  }

  // Ends the process at once (by default with SIGKILL) and waits for its exit.
  async kill(signal = 'SIGKILL') {
    this.stopped = false;
    await this.process.kill(signal);
  }

  // Starts it again on the same port with the same cluster state file.
  async restart() {
    await this.process.start();
  }

  command(args, timeoutMs) {
    return command(this.port, args.map(String), timeoutMs);
  }
}

function nodeConfig(dir, busPort, nodeTimeoutMs) {
  return [
    'cluster-enabled yes',
    `cluster-config-file "${path.join(dir, 'nodes.conf')}"`,
    `cluster-node-timeout ${nodeTimeoutMs}`,
    // The default bus port (port + 10000) may be taken or out of range.
    `cluster-port ${busPort}`,
    // A replica may always take over, however long its master was away, and
    // replicas stay with the master they were given.
    'cluster-replica-validity-factor 0',
    'cluster-allow-replica-migration no',
    'repl-diskless-sync-delay 0',
  ];
}

class Cluster {
  constructor(dir, nodeTimeoutMs) {
    this.host = HOST;
    this.dir = dir;
    this.nodeTimeoutMs = nodeTimeoutMs;
    this.nodes = new Map(); // port -> ClusterNode
    this.initialPorts = [];
    this.addedEmpty = new Set(); // ports of masters added without slots
  }

  async startNode() {
    const [port, busPort] = await freePorts(2);
    const nodeDir = path.join(this.dir, `node-${port}`);
    fs.mkdirSync(nodeDir);
    const process = new ServerProcess({
      port,
      dir: nodeDir,
      extraConfig: nodeConfig(nodeDir, busPort, this.nodeTimeoutMs),
    });
    const node = new ClusterNode(process, busPort);
    this.nodes.set(port, node);
    await process.start();
    return node;
  }

  node(port) {
    return this.nodes.get(port);
  }

  // The nodes the cluster was created with, as Server.cluster takes them.
  seeds() {
    return this.initialPorts.map((port) => [HOST, port]);
  }

  // Running members that are not stopped.
  live() {
    return [...this.nodes.values()].filter((node) => node.isRunning() && !node.stopped && !node.removed);
  }

  // CLUSTER NODES as one live node (the first, unless `port` is given) sees it.
  async view(port = this.live()[0].port) {
    return parseNodes(await command(port, ['CLUSTER', 'NODES']));
  }

  // Masters that serve slots, each with its replicas' ports.
  async masters(port) {
    const nodes = await this.view(port);
    return nodes
      .filter((node) => node.master && node.slots.length > 0 && !node.failed)
      .map((node) => ({
        ...node,
        count: slotCount(node),
        replicas: nodes.filter((other) => other.masterId === node.id).map((other) => other.port),
      }));
  }

  // slot -> port of its master.
  async owners(port) {
    const table = new Array(SLOTS);
    for (const master of await this.masters(port)) {
      for (const [from, to] of master.slots) table.fill(master.port, from, to + 1);
    }
    return table;
  }

  // Waits until every live node reports the cluster ok, all of them agree on
  // which master serves which slots, every slot is served, and every replica
  // is in sync with its master.
  async waitStable(timeoutMs = STABLE_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    let last = '';
    for (;;) {
      try {
        last = await this.stableProblem();
        if (last === '') return;
      } catch (error) {
        last = error.message;
      }
      if (Date.now() > deadline) throw new Error(`cluster not stable in time: ${last}`);
      await sleep(100);
    }
  }

  async stableProblem() {
    const live = this.live();
    const views = [];
    for (const node of live) {
      const info = await command(node.port, ['CLUSTER', 'INFO']);
      if (!/^cluster_state:ok\r?$/m.test(info)) return `${node.port}: cluster_state not ok`;
      if (!new RegExp(`^cluster_known_nodes:${live.length}\\r?$`, 'm').test(info)) {
        return `${node.port}: does not know ${live.length} nodes`;
      }
      const nodes = await this.view(node.port);
      if (nodes.some((other) => other.failed)) return `${node.port}: sees a failed node`;
      const masters = nodes.filter((other) => other.master && other.slots.length > 0);
      // A master without slots is one added empty, never a former master
      // that has not yet turned into its successor's replica.
      const empty = nodes.find((other) => other.master && other.slots.length === 0 && !this.addedEmpty.has(other.port));
      if (empty) return `${node.port}: ${empty.port} is a master without slots`;
      const orphan = nodes.find((other) => !other.master && !masters.some((master) => master.id === other.masterId));
      if (orphan) return `${node.port}: replica ${orphan.port} follows no master with slots`;
      if (masters.reduce((sum, master) => sum + slotCount(master), 0) !== SLOTS) {
        return `${node.port}: not every slot is served`;
      }
      views.push(masters.map((master) => `${master.port}:${JSON.stringify(master.slots)}`).sort().join(' '));
      const me = nodes.find((other) => other.myself);
      if (!me.master) {
        const replication = await command(node.port, ['INFO', 'replication']);
        if (!/^master_link_status:up\r?$/m.test(replication)) return `${node.port}: replica not in sync`;
        if (!/^master_sync_in_progress:0\r?$/m.test(replication)) return `${node.port}: replica syncing`;
      }
    }
    if (new Set(views).size > 1) return `nodes disagree on the slots: ${views.join(' | ')}`;
    return '';
  }

  // redis-cli with the given arguments, as a child process: { child, done }.
  redisCli(args, timeoutMs) {
    return spawnTool(CLI_BIN, args.map(String), timeoutMs);
  }

  // `--cluster reshard` of `slots` slots from one master to another (by port).
  async reshard({ from, to, slots, pipeline = 100 }) {
    const [fromId, toId] = await Promise.all([this.nodeId(from), this.nodeId(to)]);
    return this.redisCli([
      '--cluster', 'reshard', `${HOST}:${to}`,
      '--cluster-from', fromId, '--cluster-to', toId, '--cluster-slots', slots,
      '--cluster-yes', '--cluster-pipeline', pipeline,
    ]);
  }

  // key -> value (null when missing) for every key, read on raw pipelined
  // connections from the master that serves it now.
  async readAll(keys) {
    const table = await this.owners();
    const byPort = new Map();
    for (const key of keys) {
      const port = table[keySlot(key)];
      if (!byPort.has(port)) byPort.set(port, []);
      byPort.get(port).push(key);
    }
    const values = new Map();
    for (const [port, group] of byPort) {
      const raw = await RawConnection.open(port, HOST);
      try {
        const replies = await Promise.all(group.map((key) => raw.command('GET', key)));
        group.forEach((key, i) => {
          const reply = replies[i];
          values.set(key, reply instanceof Error ? reply : reply === null ? null : String(reply));
        });
      } finally {
        raw.close();
      }
    }
    return values;
  }

  // Calls of CLUSTER SLOTS served by the live nodes since their last CONFIG RESETSTAT.
  async clusterSlotsCalls() {
    let calls = 0;
    for (const node of this.live()) {
      const stats = await command(node.port, ['INFO', 'commandstats']);
      const match = /^cmdstat_cluster\|slots:calls=(\d+)/m.exec(stats);
      if (match) calls += Number(match[1]);
    }
    return calls;
  }

  async resetStats() {
    await Promise.all(this.live().map((node) => command(node.port, ['CONFIG', 'RESETSTAT'])));
  }

  // Connections a node has open, other than the one asking.
  // The node's client connections, but for the one asking.
  async clientList(port) {
    const list = String(await command(port, ['CLIENT', 'LIST']));
    return list.split('\n').filter((line) => line.trim() && !/ cmd=client\|list /.test(line)).join('\n');
  }

  async clientConnections(port) {
    const list = await this.clientList(port);
    return list ? list.split('\n').length : 0;
  }

  async nodeId(port) {
    return String(await command(port, ['CLUSTER', 'MYID']));
  }

  // A fresh, empty master joined to the cluster (`--cluster add-node`);
  // resolves once every live node knows it.
  async addMaster() {
    const existing = this.live()[0].port;
    const node = await withRetries(() => this.startNode());
    this.addedEmpty.add(node.port);
    await this.redisCli(['--cluster', 'add-node', `${HOST}:${node.port}`, `${HOST}:${existing}`]).done;
    await this.waitStable();
    return node;
  }

  // `--cluster del-node` of a node that serves no slots; it stays running,
  // reset, outside the cluster.
  async delNode(port) {
    const id = await this.nodeId(port);
    const other = this.live().find((node) => node.port !== port).port;
    await this.redisCli(['--cluster', 'del-node', `${HOST}:${other}`, id]).done;
    this.nodes.get(port).removed = true;
  }

  // Restarts killed nodes and wakes stopped ones, then waits for the cluster
  // to settle (a former master comes back as a replica of its successor).
  async heal() {
    for (const node of this.nodes.values()) {
      if (node.removed) continue;
      if (node.stopped) node.signal('SIGCONT');
      if (!node.isRunning()) await node.restart();
    }
    await this.waitStable();
  }

  async stop() {
    for (const node of this.nodes.values()) node.signal('SIGCONT');
    await Promise.all([...this.nodes.values()].map((node) => node.process.stop()));
    removeDirSync(this.dir);
  }
}

async function startOnce({ masters, replicas, nodeTimeoutMs }) {
  const dir = await makeTempDir();
  const cluster = new Cluster(dir, nodeTimeoutMs);
  try {
    const count = masters * (1 + replicas);
    for (let i = 0; i < count; i += 1) await cluster.startNode();
    cluster.initialPorts = [...cluster.nodes.keys()];
    await cluster.redisCli([
      '--cluster', 'create', ...cluster.initialPorts.map((port) => `${HOST}:${port}`),
      '--cluster-replicas', replicas, '--cluster-yes',
    ]).done;
    await cluster.waitStable();
    return cluster;
  } catch (error) {
    await cluster.stop();
    throw error;
  }
}

// A new cluster of `masters` masters with `replicas` replicas each.
function startCluster({ masters = 3, replicas = 1, nodeTimeoutMs = 1000 } = {}) {
  return withRetries(() => startOnce({ masters, replicas, nodeTimeoutMs }));
}

module.exports = { startCluster, keySlot, keyPerSlot, parseNodes, spawnTool, SLOTS };
