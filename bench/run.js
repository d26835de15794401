'use strict';
// npm run bench: every selected workload for every selected client, each run in a
// fresh child process, interleaved round by round, summarised as medians.

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {parseRunArgs, USAGE, UsageError} = require('./lib/args');
const {describeMachine, loadAverage, peerVersions} = require('./lib/machine');
const {RawRedis} = require('./lib/raw-redis');
const {startServer} = require('./lib/server');
const {median, formatRate, formatFixed, formatRatio, renderTable} = require('./lib/stats');
const {ORDER, getWorkload, paramsFor} = require('./workloads');

const WORKER = path.join(__dirname, 'lib', 'worker.js');
const DEFAULT_OUT = path.join(__dirname, 'results.json');
const PEERS = ['ioredis', 'ioredis-auto', 'node-redis'];
// Leaves the worker time to report its own time-out before the parent kills it.
const WORKER_GRACE_MS = 5000;

const log = (line) => process.stderr.write(`${line}\n`);

let currentChild = null;

function runWorker(clientName, workloadName, {host, port, scale, timeoutMs}) {
  const args = [WORKER, clientName, workloadName, '--host', host, '--port', String(port),
    '--scale', String(scale), '--time-limit-ms', String(timeoutMs - Math.min(WORKER_GRACE_MS, timeoutMs / 4))];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, {stdio: ['ignore', 'pipe', 'pipe'], env: process.env});
    currentChild = child;
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      currentChild = null;
      const lines = stdout.trim().split('\n').filter(Boolean);
      let result = null;
      try {
        result = JSON.parse(lines[lines.length - 1]);
      } catch {
        result = null;
      }
      if (timedOut) {
        result = {ok: false, error: `killed after ${timeoutMs / 1000} s without finishing`};
      } else if (!result) {
        result = {ok: false, error: `worker exited (code ${code}, signal ${signal}) without a result`};
      }
      if (!result.ok && stderr.trim()) result.stderr = stderr.trim().split('\n').slice(-20).join('\n');
      resolve({client: clientName, workload: workloadName, ...result});
    });
  });
}

// Our own server is wiped; a server we were pointed at only loses the bench keys.
async function clearData(raw, ownServer) {
  if (ownServer) {
    await raw.command('FLUSHALL');
    return;
  }
  let cursor = '0';
  for (let i = 0; i < 100000; i++) {
    const [next, keys] = await raw.command('SCAN', cursor, 'MATCH', 'bench:*', 'COUNT', 1000);
    if (keys.length > 0) await raw.command('UNLINK', ...keys);
    cursor = next.toString();
    if (cursor === '0') return;
  }
  throw new Error('clearing the bench keys did not finish');
}

function summarise(runs, settings) {
  const summary = {};
  for (const workloadName of settings.workloads) {
    const perClient = {};
    for (const clientName of settings.clients) {
      const mine = runs.filter((r) => r.workload === workloadName && r.client === clientName);
      const good = mine.filter((r) => r.ok);
      const pick = (field) => median(good.map((r) => r[field]));
      perClient[clientName] = {
        runs: good.length,
        failed: mine.filter((r) => !r.ok && !r.unavailable).length,
        unavailable: mine.length > 0 && mine.every((r) => r.unavailable),
        rate: pick('rate'),
        cpuMicrosPerOp: pick('cpuMicrosPerOp'),
        maxRssMiB: good.length ? median(good.map((r) => r.maxRssKiB / 1024)) : null,
        gbps: pick('gbps'),
      };
    }
    const peers = PEERS.filter((p) => perClient[p]?.rate != null);
    const kesta = perClient.kesta;
    let ratio = null;
    let cpuRatio = null;
    let bestPeer = null;
    if (kesta?.rate != null && peers.length > 0) {
      bestPeer = peers.reduce((a, b) => (perClient[b].rate > perClient[a].rate ? b : a));
      ratio = kesta.rate / perClient[bestPeer].rate;
      const leanest = Math.min(...peers.map((p) => perClient[p].cpuMicrosPerOp));
      cpuRatio = kesta.cpuMicrosPerOp / leanest;
    }
    summary[workloadName] = {unit: getWorkload(workloadName).unit, clients: perClient, bestPeer, ratio, cpuRatio};
  }
  return summary;
}

function cell(entry, format) {
  return (value) => {
    if (entry.unavailable) return 'n/a';
    if (entry.runs === 0) return entry.failed ? 'fail' : 'n/a';
    return format(value);
  };
}

function tables(summary, settings) {
  const header = (first, last) => [first, ...settings.clients, last];
  const rows = (field, format, ratioField) => settings.workloads.map((w) => {
    const s = summary[w];
    const cells = settings.clients.map((c) => cell(s.clients[c], format)(s.clients[c][field]));
    return [w, ...cells, formatRatio(s[ratioField])];
  });
  const out = [];
  out.push('Throughput, median ops/s (stream: entries/s); ratio = kesta / best peer, higher is better');
  out.push(renderTable(header('workload', 'kesta/best'), rows('rate', formatRate, 'ratio')));
  if (settings.workloads.includes('large')) {
    const s = summary.large;
    out.push(`large, GB/s: ${settings.clients.map((c) => `${c} ${cell(s.clients[c], formatFixed(2))(s.clients[c].gbps)}`).join(', ')}`);
  }
  out.push('');
  out.push('CPU time per op, median µs (user+sys of the worker); ratio = kesta / leanest peer, lower is better');
  out.push(renderTable(header('workload', 'kesta/lean'), rows('cpuMicrosPerOp', formatFixed(2), 'cpuRatio')));
  out.push('');
  out.push('Peak RSS of the worker, median MiB');
  const rssRows = settings.workloads.map((w) => {
    const s = summary[w];
    return [w, ...settings.clients.map((c) => cell(s.clients[c], formatFixed(0))(s.clients[c].maxRssMiB))];
  });
  out.push(renderTable(['workload', ...settings.clients], rssRows));
  return out.join('\n');
}

function describeResult(r) {
  if (r.unavailable) return `n/a (${r.error})`;
  if (!r.ok) return `FAILED: ${r.error}${r.stderr ? `\n${r.stderr}` : ''}`;
  const gb = r.gbps != null ? `, ${r.gbps.toFixed(2)} GB/s` : '';
  return `${formatRate(r.rate)} ${r.unit}/s, ${r.cpuMicrosPerOp.toFixed(2)} µs cpu/op, ${(r.maxRssKiB / 1024).toFixed(0)} MiB rss${gb}`;
}

async function main() {
  const settings = parseRunArgs(process.argv.slice(2), process.env, ORDER);
  if (settings.help) {
    console.log(USAGE);
    return 0;
  }
  const outFile = settings.out ? path.resolve(settings.out) : DEFAULT_OUT;
  const startedAt = new Date().toISOString();
  const loadBefore = loadAverage();

  const server = await startServer(log);
  const ownServer = server.pid !== null;
  let raw;
  const stopAll = async () => {
    raw?.close();
    await server.stop();
  };
  process.once('SIGINT', () => {
    currentChild?.kill('SIGKILL');
    stopAll().finally(() => process.exit(130));
  });

  const runs = [];
  let kestaUnavailable = null;
  let redisVersion = null;
  try {
    raw = await RawRedis.connect(server.host, server.port);
    redisVersion = (await raw.info('server')).redis_version ?? null;
    log(`redis-server ${redisVersion} on ${server.host}:${server.port} (${server.via}); ` +
        `${settings.rounds} rounds, scale ${settings.scale}`);

    for (let round = 1; round <= settings.rounds; round++) {
      for (const workloadName of settings.workloads) {
        const workload = getWorkload(workloadName);
        const params = paramsFor(workload, settings.scale);
        for (const clientName of settings.clients) {
          if (clientName === 'kesta' && kestaUnavailable) {
            runs.push({...kestaUnavailable, workload: workloadName, round});
            continue;
          }
          await clearData(raw, ownServer);
          await workload.setup(raw, params);
          const result = await runWorker(clientName, workloadName, {
            host: server.host, port: server.port, scale: settings.scale, timeoutMs: settings.timeoutMs,
          });
          if (result.ok && workload.verify) {
            try {
              await workload.verify(raw, params);
            } catch (err) {
              Object.assign(result, {ok: false, error: err.message});
            }
          }
          result.round = round;
          runs.push(result);
          if (clientName === 'kesta' && result.unavailable) kestaUnavailable = result;
          log(`round ${round} ${workloadName.padEnd(10)} ${clientName.padEnd(12)} ${describeResult(result)}`);
        }
      }
    }
    await clearData(raw, ownServer);
  } finally {
    await stopAll();
  }

  const summary = summarise(runs, settings);
  const results = {
    startedAt,
    finishedAt: new Date().toISOString(),
    machine: describeMachine(),
    node: process.version,
    redisServer: redisVersion,
    server: {via: server.via, host: server.host, port: server.port},
    peers: peerVersions(),
    env: {KESTA_WORKER_THREADS: process.env.KESTA_WORKER_THREADS ?? null},
    loadAverage: {before: loadBefore, after: loadAverage()},
    settings: {
      rounds: settings.rounds,
      scale: settings.scale,
      clients: settings.clients,
      workloads: settings.workloads,
      params: Object.fromEntries(settings.workloads.map((w) => [w, paramsFor(getWorkload(w), settings.scale)])),
    },
    summary,
    runs,
  };
  fs.writeFileSync(outFile, `${JSON.stringify(results, null, 2)}\n`);

  const m = results.machine;
  console.log(`${m.cpuModel} x${m.cpuCount}, ${(m.totalMemoryBytes / 2 ** 30).toFixed(1)} GiB, ${m.platform}`);
  console.log(`node ${results.node}, redis-server ${redisVersion}, ioredis ${results.peers.ioredis}, ` +
      `redis ${results.peers.redis}, KESTA_WORKER_THREADS=${results.env.KESTA_WORKER_THREADS ?? 'unset'}`);
  console.log(`load average before ${loadBefore.join(' ')}, after ${results.loadAverage.after.join(' ')}`);
  console.log('');
  console.log(tables(summary, settings));
  console.log('');
  console.log(`results written to ${path.relative(process.cwd(), outFile) || outFile}`);
  const failures = runs.filter((r) => !r.ok && !r.unavailable).length;
  if (failures > 0) log(`${failures} run(s) failed`);
  return failures > 0 ? 1 : 0;
}

main().then(
    (code) => process.exit(code),
    (err) => {
      log(err instanceof UsageError ? err.message : err?.stack ?? String(err));
      process.exit(2);
    });
