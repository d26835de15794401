'use strict';
// npm run bench: every selected workload for every selected client, each run in a
// fresh child process, interleaved round by round, summarised as medians.

const fs = require('node:fs');
const path = require('node:path');
const {parseRunArgs, USAGE, UsageError} = require('./lib/args');
const {describeMachine, loadAverage, peerVersions} = require('./lib/machine');
const {measureCeiling} = require('./lib/ceiling');
const {runChild, killRunning} = require('./lib/child');
const {planCores, pinned, pinProcess} = require('./lib/cores');
const {ratioChart} = require('./lib/chart');
const {measureFloor} = require('./lib/floor');
const {startCluster, startTlsServer} = require('./lib/extra-servers');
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

async function runWorker(clientName, workloadName, targetArgs, {scale, timeoutMs, env, cpus}) {
  const args = [WORKER, clientName, workloadName, ...targetArgs,
    '--scale', String(scale), '--time-limit-ms', String(timeoutMs - Math.min(WORKER_GRACE_MS, timeoutMs / 4))];
  const command = pinned(cpus, process.execPath, args);
  const {stdout, stderr, code, signal, timedOut, spawnError} =
      await runChild(command.file, command.args, {env: {...process.env, ...env}, timeoutMs});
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
    result = {ok: false, error: spawnError?.message ?? `worker exited (code ${code}, signal ${signal}) without a result`};
  }
  if (!result.ok && stderr.trim()) result.stderr = stderr.trim().split('\n').slice(-20).join('\n');
  return {client: clientName, workload: workloadName, ...result};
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

const KESTAS = ['kesta', 'kesta-w2', 'kesta-base', 'kesta-traced'];
// Clients run with a setting of their own.
function clientEnv(clientName, settings) {
  if (clientName === 'kesta-w2') return {KESTA_WORKER_THREADS: '2'};
  if (clientName === 'kesta-base') return {KESTA_ADDON: path.resolve(settings.baseline)};
  if (clientName === 'kesta-traced') return {KESTA_BENCH_TRACED: '1'};
  return {};
}
const CEILING = 'redis-benchmark';
const FLOOR = 'floor';

function spread(values) {
  const good = values.filter((v) => Number.isFinite(v));
  const mid = median(good);
  if (good.length < 2 || !mid) return null;
  return (Math.max(...good) - Math.min(...good)) / 2 / mid;
}

function summarise(runs, settings) {
  const summary = {};
  for (const workloadName of settings.workloads) {
    const workload = getWorkload(workloadName);
    const perClient = {};
    const columns = [...settings.clients, ...(settings.ceiling && workload.ceiling ? [CEILING] : []),
      ...(workload.floor ? [FLOOR] : [])];
    for (const clientName of columns) {
      const mine = runs.filter((r) => r.workload === workloadName && r.client === clientName);
      const good = mine.filter((r) => r.ok);
      const pick = (field) => median(good.map((r) => r[field]));
      perClient[clientName] = {
        runs: good.length,
        failed: mine.filter((r) => !r.ok && !r.unavailable).length,
        unavailable: mine.length > 0 && mine.every((r) => r.unavailable),
        reason: mine.find((r) => r.unavailable)?.error ?? null,
        rate: pick('rate'),
        rateSpread: spread(good.map((r) => r.rate)),
        cpuMicrosPerOp: pick('cpuMicrosPerOp'),
        cpuPercentOfCore: pick('cpuPercentOfCore'),
        cpuPercentSpread: spread(good.map((r) => r.cpuPercentOfCore)),
        maxRssMiB: good.length ? median(good.map((r) => r.maxRssKiB / 1024)) : null,
        stallMaxMs: pick('stallMaxMs'),
        stallP99Ms: pick('stallP99Ms'),
        gbps: pick('gbps'),
        modes: good.length ? good[good.length - 1].modes ?? null : null,
        p99LatencyMs: pick('p99LatencyMs'),
        offeredMax: pick('offeredMax'),
        serialRate: pick('serialRate'),
        concurrentRate: pick('concurrentRate'),
        hitRatio: pick('hitRatio'),
        writes: pick('writes'),
        // Every round's, summed: one stale read in any round counts.
        staleReads: good.length ? good.reduce((sum, r) => sum + (r.staleReads ?? 0), 0) : null,
      };
    }
    const peers = PEERS.filter((p) => perClient[p]?.rate != null);
    let bestPeer = null;
    let leanest = null;
    if (peers.length > 0) {
      bestPeer = peers.reduce((a, b) => (perClient[b].rate > perClient[a].rate ? b : a));
      leanest = Math.min(...peers.map((p) => perClient[p].cpuMicrosPerOp));
    }
    const ceiling = perClient[CEILING]?.rate ?? null;
    const floor = perClient[FLOOR]?.rate != null ? perClient[FLOOR] : null;
    const ratios = {};
    for (const k of KESTAS) {
      const mine = perClient[k];
      if (mine?.rate == null) continue;
      ratios[k] = {
        toBestPeer: bestPeer ? mine.rate / perClient[bestPeer].rate : null,
        cpuToLeanest: leanest ? mine.cpuMicrosPerOp / leanest : null,
        ofCeiling: ceiling ? mine.rate / ceiling : null,
        ofFloor: floor ? mine.rate / floor.rate : null,
        cpuToFloor: floor ? mine.cpuMicrosPerOp / floor.cpuMicrosPerOp : null,
        spread: mine.rateSpread,
        toBaseline: k !== 'kesta-base' && perClient['kesta-base']?.rate ? mine.rate / perClient['kesta-base'].rate : null,
        cpuToBaseline: k !== 'kesta-base' && perClient['kesta-base']?.rate ? mine.cpuMicrosPerOp / perClient['kesta-base'].cpuMicrosPerOp : null,
        peerSpread: peers.length ? Math.max(...peers.map((p) => perClient[p].rateSpread ?? 0)) : null,
      };
    }
    summary[workloadName] = {unit: workload.unit, kind: workload.kind ?? 'load', clients: perClient, bestPeer, ceiling, ratios};
  }
  return summary;
}

function cell(entry, format) {
  return (value) => {
    if (!entry) return '';
    if (entry.unavailable) return entry.reason?.startsWith('skipped') ? 'skip' : 'n/a';
    if (entry.runs === 0) return entry.failed ? 'fail' : 'n/a';
    return format(value);
  };
}

const withSpread = (format, spreadField) => (entry) =>
  `${format(entry[spreadField.value])}${entry[spreadField.spread] != null ? ` ±${(100 * entry[spreadField.spread]).toFixed(0)}%` : ''}`;

function tables(summary, settings) {
  const load = settings.workloads.filter((w) => summary[w].kind !== 'idle');
  const kestas = KESTAS.filter((k) => settings.clients.includes(k));
  const shortName = (k) => ({'kesta': 'kesta', 'kesta-w2': 'w2', 'kesta-base': 'base', 'kesta-traced': 'traced'})[k];
  const ratioCells = (w, field) => kestas.map((k) => formatRatio(summary[w].ratios[k]?.[field]));
  const clientCells = (w, render) => settings.clients.map((c) => {
    const entry = summary[w].clients[c];
    return cell(entry, () => render(entry))();
  });
  const out = [];
  const rateCell = withSpread(formatRate, {value: 'rate', spread: 'rateSpread'});
  const showCeiling = settings.ceiling;
  out.push('Throughput, median ops/s ± half the range over rounds (stream: entries/s)');
  out.push('  /best = kesta / best peer (higher is better); ceiling = redis-benchmark, same connections and depth');
  out.push(renderTable(
      ['workload', ...settings.clients, ...kestas.map((k) => `${shortName(k)}/best`),
        ...(showCeiling ? ['ceiling', ...kestas.map((k) => `${shortName(k)}/ceil`)] : [])],
      load.map((w) => [w, ...clientCells(w, rateCell), ...ratioCells(w, 'toBestPeer'),
        ...(showCeiling ? [cell(summary[w].clients[CEILING], () => rateCell(summary[w].clients[CEILING]))(), ...kestas.map((k) => formatFixed(2)(summary[w].ratios[k]?.ofCeiling))] : [])])));
  if (load.includes('large')) {
    const s = summary.large;
    out.push(`large, GB/s: ${settings.clients.map((c) => `${c} ${cell(s.clients[c], formatFixed(2))(s.clients[c].gbps)}`).join(', ')}`);
  }
  if (load.includes('blocking') && load.includes('concurrent')) {
    const of = (c) => summary.blocking.clients[c]?.rate / summary.concurrent.clients[c]?.rate;
    out.push(`blocking / concurrent, GET rate with 8 blocked BLPOPs over without: ${settings.clients.map((c) => `${c} ${formatFixed(2)(of(c))}`).join(', ')}`);
  }
  if (load.includes('cached-get')) {
    const s = summary['cached-get'];
    const one = (c) => {
      const e = s.clients[c];
      if (e.serialRate == null) return `${c} n/a`;
      const ratio = Number.isFinite(e.hitRatio) ? `hits ${formatFixed(4)(e.hitRatio)}` : 'no cache';
      return `${c} serial ${formatRate(e.serialRate)}/s, 256 in flight ${formatRate(e.concurrentRate)}/s, ${ratio}, ${Math.round(e.writes)} writes, stale ${e.staleReads}`;
    };
    out.push(`cached-get: ${settings.clients.map(one).join('; ')}`);
  }
  if (load.includes('pubsub')) {
    const s = summary.pubsub;
    out.push(`pubsub, p99 publish-to-listener latency at the first step (ms) and the top rate offered: ${settings.clients.map((c) => `${c} ${cell(s.clients[c], formatFixed(2))(s.clients[c].p99LatencyMs)}`).join(', ')}; offered up to ${formatRate(Math.max(...settings.clients.map((c) => s.clients[c].offeredMax ?? 0)))}/s`);
  }
  const skipped = load.flatMap((w) => settings.clients
      .filter((c) => summary[w].clients[c].unavailable && summary[w].clients[c].reason?.startsWith('skipped'))
      .map((c) => `${w} ${c}: ${summary[w].clients[c].reason}`));
  if (skipped.length) out.push(skipped.join('\n'));
  out.push(...floorLines(summary, load, kestas));
  out.push('');
  out.push('CPU time per op, median µs (user+sys, all threads of the worker); /lean = kesta / leanest peer, lower is better');
  out.push(renderTable(['workload', ...settings.clients, ...kestas.map((k) => `${shortName(k)}/lean`)],
      load.map((w) => [w, ...clientCells(w, (e) => formatFixed(2)(e.cpuMicrosPerOp)), ...ratioCells(w, 'cpuToLeanest')])));
  out.push('');
  out.push('Peak RSS of the worker, median MiB');
  out.push(renderTable(['workload', ...settings.clients],
      load.map((w) => [w, ...clientCells(w, (e) => formatFixed(0)(e.maxRssMiB))])));
  out.push('');
  out.push('Event-loop stall in the timed phase: lateness of a 10 ms timer, median over rounds of max / p99, ms');
  out.push(renderTable(['workload', ...settings.clients],
      load.map((w) => [w, ...clientCells(w, (e) => `${formatFixed(1)(e.stallMaxMs)} / ${formatFixed(1)(e.stallP99Ms)}`)])));
  if (settings.workloads.includes('idle')) {
    const s = summary.idle;
    out.push('');
    out.push(`Idle CPU of a connected client over ${getWorkload('idle').fixed.idleMs / 1000} s, median % of one core: ` +
        settings.clients.map((c) => `${c} ${cell(s.clients[c], () => withSpread(formatFixed(3), {value: 'cpuPercentOfCore', spread: 'cpuPercentSpread'})(s.clients[c]))()}`).join(', '));
  }
  return out.join('\n');
}

const modeText = (m) => `${formatRate(m.rate)} ops/s at ${formatFixed(1)(m.cpuMicrosPerOp)} µs`;

// The native round trip under an awaited call, and where kesta's own calls stand to it.
function floorLines(summary, load, kestas) {
  const out = [];
  for (const w of load) {
    const floor = summary[w].clients[FLOOR];
    if (!floor) continue;
    if (floor.runs === 0) {
      out.push(`${w} floor: ${floor.unavailable ? `n/a (${floor.reason})` : 'failed'}`);
      continue;
    }
    const modes = floor.modes ?? {};
    out.push(`${w} floor (native, through a loop thread and back, both waiting in the kernel): ${modeText(floor)} CPU/call; ` +
        kestas.map((k) => `${k} ${formatRatio(summary[w].ratios[k]?.ofFloor)} its rate, ${formatRatio(summary[w].ratios[k]?.cpuToFloor)} its CPU`).join(', '));
    const others = [['loop-polls', 'the loop polling'], ['poll', 'both polling'], ['inline', 'no hand-off']].filter(([m]) => modes[m]);
    if (others.length) out.push(`  the same ${others.map(([m, what]) => `${what}: ${modeText(modes[m])}`).join('; ')}`);
  }
  return out;
}

const pct = (v) => (v == null ? 'n/a' : `${(100 * v).toFixed(0)}%`);

// The table of the round: for every workload and client core count, kesta / best
// peer, kesta's CPU per call / the leanest peer's, kesta / the server's ceiling.
function coresTable(byCores, sets, settings) {
  const first = byCores[sets[0].label];
  const load = settings.workloads.filter((w) => first[w].kind !== 'idle');
  const kesta = settings.clients.includes('kesta') ? 'kesta' : KESTAS.find((k) => settings.clients.includes(k));
  const per = (field, format) => (w) => sets.map((set) => format(byCores[set.label][w].ratios[kesta]?.[field]));
  const widest = sets[sets.length - 1].label;
  const out = [];
  out.push(`${kesta} by client cores (server on a core of its own); ratio = ${kesta} / best peer, ` +
      'cpu = CPU per call / leanest peer\'s, ceil = / redis-benchmark at the same connections and depth; ' +
      `spread = half the range over rounds on ${widest}, ${kesta} vs the widest peer's`);
  const heads = (what) => sets.map((set) => `${what} ${set.label}`);
  const base = settings.clients.includes('kesta-base');
  out.push(renderTable(
      ['workload', ...heads('ratio'), ...heads('cpu'), ...heads('ceil'), 'spread',
        ...(base ? [...heads('/base'), ...heads('cpu/base')] : [])],
      load.map((w) => {
        const wide = byCores[widest][w].ratios[kesta];
        return [w, ...per('toBestPeer', formatRatio)(w), ...per('cpuToLeanest', formatRatio)(w),
          ...per('ofCeiling', formatFixed(2))(w), `${pct(wide?.spread)} / ${pct(wide?.peerSpread)}`,
          ...(base ? [...per('toBaseline', formatRatio)(w), ...per('cpuToBaseline', formatRatio)(w)] : [])];
      })));
  if (base) out.push(`/base = ${kesta} / kesta-base (${settings.baseline}): rate and CPU per call`);
  const floorRows = load.filter((w) => first[w].clients[FLOOR]);
  for (const w of floorRows) {
    out.push(`${w} vs its floor: ${sets.map((set) => {
      const r = byCores[set.label][w].ratios[kesta];
      return `${set.label}: ${formatRatio(r?.ofFloor)} rate, ${formatRatio(r?.cpuToFloor)} CPU`;
    }).join('; ')}`);
  }
  return out.join('\n');
}

function describeResult(r) {
  if (r.unavailable) return `n/a (${r.error})`;
  if (!r.ok) return `FAILED: ${r.error}${r.stderr ? `\n${r.stderr}` : ''}`;
  if (r.client === CEILING) return `${formatRate(r.rate)} ${r.unit}/s (${r.commands.join('; ')})`;
  if (r.client === FLOOR) return Object.values(r.modes).map((m) => `${m.mode} ${modeText(m)}`).join(', ');
  if (r.workload === 'idle') return `${r.cpuPercentOfCore.toFixed(3)} % of a core, ${(r.maxRssKiB / 1024).toFixed(0)} MiB rss`;
  const gb = r.gbps != null ? `, ${r.gbps.toFixed(2)} GB/s` : '';
  return `${formatRate(r.rate)} ${r.unit}/s, ${r.cpuMicrosPerOp.toFixed(2)} µs cpu/op, ${(r.maxRssKiB / 1024).toFixed(0)} MiB rss, ` +
      `stall ${r.stallMaxMs.toFixed(1)}/${r.stallP99Ms.toFixed(1)} ms${gb}`;
}

// Where each kind of workload runs: how to set it up, and how a worker and
// redis-benchmark reach it.
async function openTargets(settings, server, ownServer, extras) {
  const targets = {};
  const raw = await RawRedis.connect(server.host, server.port);
  targets.standalone = {
    raw, ctx: {nodes: [raw]},
    clear: () => clearData(raw, ownServer),
    workerArgs: ['--host', server.host, '--port', String(server.port)],
    benchArgs: ['-h', server.host, '-p', String(server.port)],
  };
  const needs = new Set(settings.workloads.map((w) => getWorkload(w).target ?? 'standalone'));
  if (needs.has('cluster')) {
    try {
      const cluster = await startCluster();
      extras.push(cluster);
      const nodes = await Promise.all(cluster.ports.map((port) => RawRedis.connect(cluster.host, port)));
      targets.cluster = {
        raw: nodes[0], ctx: {nodes},
        clear: () => Promise.all(nodes.map((node) => node.command('FLUSHALL'))),
        workerArgs: ['--host', cluster.host, '--port', String(cluster.ports[0]), '--cluster-ports', cluster.ports.join(',')],
        benchArgs: ['-h', cluster.host, '-p', String(cluster.ports[0])],
      };
      log(`cluster on ${cluster.ports.map((p) => `${cluster.host}:${p}`).join(', ')}`);
    } catch (err) {
      targets.cluster = {error: `no cluster: ${err.message.split('\n')[0]}`};
    }
  }
  if (needs.has('tls')) {
    try {
      const tls = await startTlsServer();
      extras.push(tls);
      const plain = await RawRedis.connect(tls.host, tls.plainPort);
      targets.tls = {
        raw: plain, ctx: {nodes: [plain]},
        clear: () => plain.command('FLUSHALL'),
        workerArgs: ['--host', tls.host, '--port', String(tls.tlsPort), '--tls-ca', tls.caFile, '--tls-plain-port', String(tls.plainPort)],
        benchArgs: ['-h', tls.host, '-p', String(tls.tlsPort), '--tls', '--cacert', tls.caFile],
      };
      log(`TLS server on ${tls.host}:${tls.tlsPort} (plain ${tls.plainPort})`);
    } catch (err) {
      targets.tls = {error: `no TLS server: ${err.message.split('\n')[0]}`};
    }
  }
  return targets;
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

  // Without --client-cores nothing is pinned: one set, every processor.
  const plan = settings.clientCores ? planCores(settings.clientCores) : null;
  const coreSets = plan ? plan.sets : [{label: 'unpinned', cpus: null}];

  const server = await startServer(log);
  const ownServer = server.pid !== null;
  const extras = [];
  let targets = {};
  const stopAll = async () => {
    for (const target of Object.values(targets)) for (const node of target.ctx?.nodes ?? []) node.close();
    await Promise.all([server.stop(), ...extras.map((extra) => extra.stop())]);
  };
  process.once('SIGINT', () => {
    killRunning();
    stopAll().finally(() => process.exit(130));
  });

  const runs = [];
  const unavailable = new Map();
  let redisVersion = null;
  try {
    targets = await openTargets(settings, server, ownServer, extras);
    redisVersion = (await targets.standalone.raw.info('server')).redis_version ?? null;
    log(`redis-server ${redisVersion} on ${server.host}:${server.port} (${server.via}); ` +
        `${settings.rounds} rounds, scale ${settings.scale}`);
    if (plan) {
      if (!ownServer) throw new UsageError('--client-cores pins the server it starts: leave REDIS_PORT unset');
      await pinProcess(server.pid, plan.server);
      log(`redis-server on processor ${plan.server}${plan.helper != null ? `, helper processes on ${plan.helper}` : ''}; clients on ${coreSets.map((set) => `[${set.cpus.join(',')}]`).join(', ')}` +
          (extras.length ? ' (the cluster and TLS servers are not pinned)' : ''));
    }

    for (let round = 1; round <= settings.rounds; round++) {
      for (const workloadName of settings.workloads) {
        const workload = getWorkload(workloadName);
        const params = paramsFor(workload, settings.scale);
        const targetName = workload.target ?? 'standalone';
        const target = targets[targetName];
        // The order flips every round, so no column always runs first or last.
        let order = [...settings.clients, ...(settings.ceiling && workload.ceiling ? [CEILING] : []),
          ...(workload.floor && targetName === 'standalone' ? [FLOOR] : [])];
        let sets = coreSets;
        if (round % 2 === 0) {
          order = order.reverse();
          sets = [...sets].reverse();
        }
        for (const {label: cores, cpus} of sets) for (const clientName of order) {
          const known = unavailable.get(`${clientName}/${targetName}`);
          if (target.error || known) {
            const result = known ?? {client: clientName, ok: false, error: target.error};
            runs.push({...result, workload: workloadName, round, cores});
            if (!known) log(`round ${round} ${workloadName.padEnd(10)} ${clientName.padEnd(15)} ${describeResult(result)}`);
            continue;
          }
          await target.clear();
          await workload.setup(target.raw, params, target.ctx);
          let result;
          if (clientName === CEILING) {
            result = await measureCeiling(workload, params, target.benchArgs, settings.timeoutMs, cpus);
            result = {client: CEILING, workload: workloadName, unit: workload.unit, ...result};
          } else if (clientName === FLOOR) {
            result = await measureFloor(workload.floor(params), server.host, server.port, settings.timeoutMs, cpus);
            result = {client: FLOOR, workload: workloadName, unit: workload.unit, ...result};
          } else {
            result = await runWorker(clientName, workloadName, target.workerArgs, {
              scale: settings.scale, timeoutMs: settings.timeoutMs, cpus,
              env: {...clientEnv(clientName, settings), ...(plan?.helper != null ? {BENCH_HELPER_CPUS: String(plan.helper)} : {})},
            });
            if (result.ok && workload.verify) {
              try {
                await workload.verify(target.raw, params, target.ctx);
              } catch (err) {
                Object.assign(result, {ok: false, error: err.message});
              }
            }
          }
          result.round = round;
          result.cores = cores;
          runs.push(result);
          if (result.unavailable) unavailable.set(`${clientName}/${targetName}`, result);
          const where = plan ? ` ${cores.padEnd(8)}` : '';
          log(`round ${round} ${workloadName.padEnd(10)}${where} ${clientName.padEnd(15)} ${describeResult(result)}`);
        }
      }
    }
    for (const target of Object.values(targets)) if (target.clear) await target.clear();
  } finally {
    await stopAll();
  }

  const byCores = Object.fromEntries(coreSets.map((set) =>
    [set.label, summarise(runs.filter((r) => r.cores === set.label), settings)]));
  const summary = plan ? null : byCores.unpinned;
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
      quick: settings.quick,
      ceiling: settings.ceiling,
      clientCores: plan ? {server: plan.server, sets: coreSets} : null,
      baseline: settings.baseline,
      clients: settings.clients,
      workloads: settings.workloads,
      params: Object.fromEntries(settings.workloads.map((w) => [w, paramsFor(getWorkload(w), settings.scale)])),
    },
    ...(plan ? {summaryByCores: byCores} : {summary}),
    runs,
  };
  fs.writeFileSync(outFile, `${JSON.stringify(results, null, 2)}\n`);
  // The ratios as a chart beside the JSON: one bar per core count.
  const chartFile = outFile.replace(/\.json$/, '') + '.svg';
  const caption = `${results.finishedAt.slice(0, 10)}, ${results.machine.cpuModel} x${results.machine.cpuCount}, ` +
      `node ${results.node}, redis-server ${redisVersion}, ioredis ${results.peers.ioredis}, redis ${results.peers.redis}`;
  const charted = plan ? byCores : {[`all (${results.machine.cpuCount})`]: summary};
  fs.writeFileSync(chartFile, ratioChart(charted, {caption}));

  const m = results.machine;
  console.log(`${m.cpuModel} x${m.cpuCount}, ${(m.totalMemoryBytes / 2 ** 30).toFixed(1)} GiB, ${m.platform}`);
  console.log(`node ${results.node}, redis-server ${redisVersion}, ioredis ${results.peers.ioredis}, ` +
      `redis ${results.peers.redis}, KESTA_WORKER_THREADS=${results.env.KESTA_WORKER_THREADS ?? 'unset'} (kesta-w2: 2)`);
  console.log(`load average before ${loadBefore.join(' ')}, after ${results.loadAverage.after.join(' ')}; ` +
      `${settings.rounds} rounds, scale ${settings.scale}`);
  console.log('');
  for (const set of coreSets) {
    if (plan) console.log(`== client on ${set.label} core(s): ${set.cpus.join(',')}; server on ${plan.server}\n`);
    console.log(tables(byCores[set.label], settings));
    console.log('');
  }
  if (plan) {
    console.log(coresTable(byCores, coreSets, settings));
    console.log('');
  }
  console.log(`results written to ${path.relative(process.cwd(), outFile) || outFile}, the chart to ${path.relative(process.cwd(), chartFile) || chartFile}`);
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
