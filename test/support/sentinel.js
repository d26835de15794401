'use strict';
// A deployment behind sentinels that a test or a benchmark owns: one master,
// replicas that follow it (--replicaof), and sentinels that watch it with a
// short down-after time, so that a failover takes a couple of seconds. Every
// process is on a free loopback port in its own temporary directory and is
// stopped by pid; stop() removes the directories.
//
//   const d = await startSentinel({ replicas: 2, sentinels: 3 });
//   d.nodes(), d.tlsNodes(), d.name, await d.masterPort(), await d.failover(), d.process(port).kill('SIGSTOP'),
//   await d.waitMaster((port) => port !== old), await d.stop()

const servers = require('./servers');
const { RawConnection } = require('../js/helpers/resp');

const { HOST, ServerProcess, makeTempDir, removeDirSync, freePorts, withRetries } = servers.internals;

const READY_TIMEOUT_MS = 30_000;

// A sentinel never logs that it accepts connections; it logs its ID once
// it listens.
class SentinelProcess extends ServerProcess {
  async waitReady(logOffset) {
    const deadline = Date.now() + READY_TIMEOUT_MS;
    while (!/Sentinel ID is/.test(this.readLog(logOffset))) {
      if (!this.isRunning()) throw new Error(`sentinel on port ${this.port} exited${this.logTail()}`);
      if (Date.now() > deadline) throw new Error(`sentinel on port ${this.port} not ready in time${this.logTail()}`);
      await sleep(25);
    }
  }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// SENTINEL's flat [key, value, ...] listings as objects.
function fields(flat) {
  const out = {};
  for (let i = 0; i + 1 < flat.length; i += 2) out[String(flat[i])] = String(flat[i + 1]);
  return out;
}

async function startSentinel(options = {}) {
  return withRetries(() => startOnce(options));
}

async function startOnce({
  name = 'kesta-master',
  replicas = 2,
  sentinels = 3,
  password, // the sentinels' own, also for the ACL user below
  aclUser,
  downAfterMs = 1000,
  failoverTimeoutMs = 1500,
  tlsArgs, // the sentinels also listen with TLS (these server arguments) on ports of their own
} = {}) {
  const ports = await freePorts(1 + replicas + sentinels * (tlsArgs ? 2 : 1));
  const [masterPort, ...rest] = ports;
  const replicaPorts = rest.slice(0, replicas);
  const sentinelPorts = rest.slice(replicas, replicas + sentinels);
  const sentinelTlsPorts = tlsArgs ? rest.slice(replicas + sentinels) : [];
  const processes = new Map(); // port -> { server, dir }
  const stopAll = async () => {
    await Promise.all([...processes.values()].map(({ server }) => server.stop()));
    for (const { dir } of processes.values()) removeDirSync(dir);
  };
  const launch = async (port, extraConfig, args, Kind = ServerProcess) => {
    const dir = await makeTempDir();
    const server = new Kind({ port, dir, extraConfig, args });
    processes.set(port, { server, dir });
    await server.start();
  };
  try {
    await launch(masterPort, [], []);
    await Promise.all(replicaPorts.map((port) => launch(port, [], ['--replicaof', HOST, String(masterPort)])));
    const sentinelConfig = [
      `sentinel monitor ${name} ${HOST} ${masterPort} 2`,
      `sentinel down-after-milliseconds ${name} ${downAfterMs}`,
      `sentinel failover-timeout ${name} ${failoverTimeoutMs}`,
      `sentinel parallel-syncs ${name} 1`,
    ];
    if (password !== undefined) sentinelConfig.push(`requirepass ${password}`, `sentinel sentinel-pass ${password}`);
    if (aclUser !== undefined) sentinelConfig.push(`user ${aclUser} on >${password} allchannels +@all`);
    await Promise.all(sentinelPorts.map((port, i) => launch(port, sentinelConfig,
      ['--sentinel', ...(tlsArgs ? ['--tls-port', String(sentinelTlsPorts[i]), ...tlsArgs] : [])], SentinelProcess)));
  } catch (error) {
    await stopAll();
    throw error;
  }

  // A command to a sentinel (logged in when the sentinels have a password).
  const ask = async (port, ...args) => {
    const connection = await RawConnection.open(port, HOST);
    try {
      if (password !== undefined) await connection.command('AUTH', password);
      return await connection.command(...args);
    } finally {
      connection.close();
    }
  };
  const live = () => sentinelPorts.filter((port) => processes.get(port).server.isRunning());

  const deployment = {
    name,
    host: HOST,
    masterPort: initialMaster(),
    replicaPorts,
    sentinelPorts,
    // The sentinels as [host, port] pairs, for kesta/extra's sentinel().
    nodes: () => sentinelPorts.map((port) => [HOST, port]),
    // Their TLS ports, when started with tlsArgs.
    tlsNodes: () => sentinelTlsPorts.map((port) => [HOST, port]),
    process: (port) => {
      const entry = processes.get(port);
      if (!entry) throw new Error(`no process on port ${port}`);
      return {
        get pid() {
          return entry.server.pid;
        },
        kill: (signal = 'SIGKILL') => entry.server.kill(signal),
        signal: (signal) => entry.server.child && entry.server.child.kill(signal),
        start: () => entry.server.start(),
      };
    },
    ask,
    // The master's port as the first answering sentinel names it.
    async currentMaster() {
      for (const port of live()) {
        try {
          const reply = await ask(port, 'SENTINEL', 'get-master-addr-by-name', name);
          if (Array.isArray(reply)) return Number(reply[1]);
        } catch {
          // the next one
        }
      }
      return undefined;
    },
    // Resolves with the master's port once every live sentinel names one
    // that `accept` takes.
    async waitMaster(accept, timeoutMs = READY_TIMEOUT_MS) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const named = await Promise.all(
          live().map((port) =>
            ask(port, 'SENTINEL', 'get-master-addr-by-name', name).then(
              (reply) => (Array.isArray(reply) ? Number(reply[1]) : undefined),
              () => undefined,
            ),
          ),
        );
        if (named.length > 0 && named.every((port) => port !== undefined && port === named[0] && accept(port)))
          return named[0];
        if (Date.now() > deadline) throw new Error(`sentinels name ${named.join(', ')}, not the master awaited`);
        await sleep(100);
      }
    },
    // Until every live sentinel names the same master and sees the other
    // sentinels and the running replicas, and a replica is in sync with that
    // master: only then can it fail over again.
    async waitReady(timeoutMs = READY_TIMEOUT_MS) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        if (await ready()) return;
        if (Date.now() > deadline) throw new Error('sentinel deployment not ready in time');
        await sleep(100);
      }
    },
    // A graceful failover, asked of one sentinel; resolves with the new
    // master's port once all sentinels name it.
    async failover() {
      const old = await deployment.currentMaster();
      for (let tries = 0; ; tries += 1) {
        const reply = await ask(live()[0], 'SENTINEL', 'FAILOVER', name);
        if (!(reply instanceof Error)) break;
        // INPROGRESS or NOGOODSLAVE just after another failover: wait a little.
        if (tries > 50) throw reply;
        await sleep(200);
      }
      return deployment.waitMaster((port) => port !== old);
    },
    async stop() {
      await stopAll();
    },
  };
  const running = () =>
    [masterPort, ...replicaPorts].filter((port) => processes.get(port).server.isRunning());
  const replicaInfo = async (port) => {
    try {
      const connection = await RawConnection.open(port, HOST);
      try {
        return String(await connection.command('INFO', 'replication'));
      } finally {
        connection.close();
      }
    } catch {
      return '';
    }
  };
  async function ready() {
    const master = await deployment.currentMaster();
    if (master === undefined) return false;
    const states = await Promise.all(
      live().map((port) =>
        ask(port, 'SENTINEL', 'master', name).then(
          (reply) => (Array.isArray(reply) ? fields(reply) : {}),
          () => ({}),
        ),
      ),
    );
    const others = running().filter((port) => port !== master);
    const seen = states.every(
      (s) =>
        s.flags === 'master' &&
        Number(s.port) === master &&
        Number(s['num-slaves']) >= others.length &&
        Number(s['num-other-sentinels']) >= live().length - 1,
    );
    if (!seen) return false;
    // A master demoted by a failover is converted to a replica only at the
    // sentinels' next look at it, up to ten seconds later: one replica in
    // sync is enough to fail over again.
    const infos = await Promise.all(others.map(replicaInfo));
    return infos.some((info) => info.includes(`master_port:${master}`) && info.includes('master_link_status:up'));
  }
  try {
    await deployment.waitReady();
  } catch (error) {
    await stopAll();
    throw error;
  }
  return deployment;

  function initialMaster() {
    return masterPort;
  }
}

module.exports = { startSentinel };
