'use strict';
// Faults behind sentinels side by side: kesta (kesta/extra's sentinel),
// ioredis (sentinels/name) and node-redis (createSentinel) on the same
// scenarios, each run on a fresh deployment of one master, two replicas and
// three sentinels (down-after-milliseconds 1000), loops of SET then GET:
//
//   kill      SIGKILL of the master under 64 loops
//   failover  SENTINEL FAILOVER under 64 loops
//
// For each: calls failed (reads among them), the time from the +switch-master
// announcement until every loop succeeded again, and the calls done from the
// fault until then.
//
//   node bench/sentinel-faults.js [--clients kesta,ioredis,node-redis] [--only kill,failover]
//     [--timeout S] [--out FILE]
//
// Each (scenario, client) run is a child process of its own that starts its
// deployment, runs, prints one JSON line and stops its servers by pid.

const path = require('node:path');

const {faultBench, cell: cellOf, count} = require('./lib/fault-bench');
const {startSentinel} = require('../test/support/sentinel');
const {RawConnection} = require('../test/js/helpers/resp');

const SCENARIOS = ['kill', 'failover'];
const CLIENTS = ['kesta', 'ioredis', 'node-redis'];
const LABELS = {kesta: 'kesta', ioredis: 'ioredis', 'node-redis': 'node-redis'};
const LOOPS = 64;
const SERVED_LIMIT_MS = 20_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each client as { set, get, close }.
async function connectClient(name, deployment) {
  if (name === 'kesta') {
    const {conn} = require(path.join(__dirname, '..', 'index.js'));
    const {sentinel} = require(path.join(__dirname, '..', 'extra.js'));
    // conn's options at their defaults, as the peers'.
    const client = await conn(sentinel(deployment.nodes(), deployment.name));
    return {set: (k, v) => client.set(k, v), get: (k) => client.get(k), close: () => client.quit()};
  }
  if (name === 'ioredis') {
    const Redis = require('ioredis');
    const client = new Redis({
      sentinels: deployment.nodes().map(([host, port]) => ({host, port})),
      name: deployment.name,
    });
    client.on('error', () => {});
    await client.ping();
    return {set: (k, v) => client.set(k, v), get: (k) => client.get(k), close: () => client.quit()};
  }
  const {createSentinel} = require('redis');
  const client = createSentinel({
    name: deployment.name,
    sentinelRootNodes: deployment.nodes().map(([host, port]) => ({host, port})),
  });
  client.on('error', () => {});
  await client.connect();
  return {set: (k, v) => client.set(k, v), get: (k) => client.get(k), close: () => client.close()};
}

async function runOne(clientName, scenario) {
  const deployment = await startSentinel();
  let announcements;
  try {
    const switches = [];
    announcements = await RawConnection.open(deployment.sentinelPorts[0]);
    await announcements.command('SUBSCRIBE', '+switch-master');
    announcements.onUnsolicited(() => switches.push(Date.now()));
    const client = await connectClient(clientName, deployment);
    const state = {stop: false, calls: 0, failedWrites: 0, failedReads: 0, messages: new Map(),
      lastSuccess: new Array(LOOPS).fill(0), doneAt: []};
    const fail = (kind, error) => {
      state[kind] += 1;
      const text = `${String(error && error.message).replace(/\d+/g, 'N')}`;
      state.messages.set(text, (state.messages.get(text) ?? 0) + 1);
    };
    const loops = Array.from({length: LOOPS}, async (_, loop) => {
      const key = `bench:sentinel:${loop}`;
      for (let i = 0; i < 1_000_000 && !state.stop; i += 1) {
        state.calls += 2;
        try {
          await client.set(key, String(i));
        } catch (error) {
          fail('failedWrites', error);
        }
        try {
          await client.get(key);
          state.lastSuccess[loop] = Date.now();
          state.doneAt.push(Date.now());
        } catch (error) {
          fail('failedReads', error);
        }
        if (state.doneAt.length > 2_000_000) state.doneAt.length = 0;
      }
    });
    await sleep(500);
    const old = await deployment.currentMaster();
    const faultAt = Date.now();
    if (scenario === 'kill') await deployment.process(old).kill('SIGKILL');
    else await deployment.failover();
    const deadline = Date.now() + SERVED_LIMIT_MS;
    while (switches.length === 0 && Date.now() < deadline) await sleep(10);
    const announced = switches[0] ?? null;
    while (announced !== null && state.lastSuccess.some((at) => at <= announced) && Date.now() < deadline) await sleep(10);
    const servedAt = announced !== null && state.lastSuccess.every((at) => at > announced) ? Math.max(...state.lastSuccess) : null;
    await sleep(300);
    state.stop = true;
    await Promise.race([Promise.all(loops), sleep(5000)]);
    await Promise.race([client.close(), sleep(2000)]).catch(() => {});
    const until = servedAt ?? Date.now();
    return {
      calls: state.calls,
      failed: state.failedWrites + state.failedReads,
      failedReads: state.failedReads,
      servedAfterSwitchMs: servedAt === null ? null : servedAt - announced,
      doneDuring: state.doneAt.filter((at) => at >= faultAt && at <= until).length,
      faultToSwitchMs: announced === null ? null : announced - faultAt,
      messages: [...state.messages].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([text, n]) => `${n}x ${text}`),
    };
  } finally {
    if (announcements) announcements.close();
    await deployment.stop();
  }
}

const ms = (value) => (value === null || value === undefined ? 'never' : `${Math.round(value)} ms`);

function rows(results, clients) {
  const table = [];
  for (const [scenario, title] of [['kill', 'SIGKILL of the master'], ['failover', 'SENTINEL FAILOVER']]) {
    if (!results[scenario]) continue;
    const cell = (client, render) => cellOf(results, scenario, client, render);
    table.push([`${title}: calls failed`, ...clients.map((c) => cell(c, (r) => `${count(r.failed)} of ${count(r.calls)}`))]);
    table.push(['  of those, reads', ...clients.map((c) => cell(c, (r) => count(r.failedReads)))]);
    table.push(['  all loops served again after the announcement', ...clients.map((c) => cell(c, (r) => ms(r.servedAfterSwitchMs)))]);
    table.push(['  calls done from the fault until then', ...clients.map((c) => cell(c, (r) => count(r.doneDuring)))]);
    table.push(['  (fault to announcement)', ...clients.map((c) => cell(c, (r) => ms(r.faultToSwitchMs)))]);
  }
  return table;
}

faultBench({
  name: 'sentinel-faults',
  file: __filename,
  scenarios: SCENARIOS,
  clients: CLIENTS,
  labels: LABELS,
  timeoutS: 120,
  runOne,
  rows,
});
