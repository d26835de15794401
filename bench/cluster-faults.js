'use strict';
// Cluster faults side by side: kesta, ioredis's Cluster and node-redis's
// createCluster on the same scenarios, each run on a fresh cluster of 3
// masters with one replica each (cluster-node-timeout 1000 ms), one key per
// slot, loops of SET then GET:
//
//   kill          SIGKILL of a master under 256 loops: failed calls, failed
//                 calls on the other masters' slots, time until every slot of
//                 the dead master is served again
//   failover      CLUSTER FAILOVER on a replica, 6 times under 256 loops: failed calls
//   stop-queued   a master stopped 5 s (no failover) with 20,000 calls queued on
//                 it: the other masters' p50 latency and calls done, before and during
//   stop-promote  a master stopped 12 s, its replica promoted meanwhile: its slots
//                 served before it wakes, failed calls on the other masters' slots
//
//   node bench/cluster-faults.js [--clients kesta,ioredis,node-redis]
//     [--only kill,failover,stop-queued,stop-promote] [--timeout S] [--out FILE]
//
// Each (scenario, client) run is a child process of its own that starts its
// cluster, runs, prints one JSON line and stops its servers by pid. A child
// that hangs is killed after the timeout (its servers die with it).

const {faultBench, cell: cellOf, count} = require('./lib/fault-bench');
const {quantile} = require('./lib/stall');
const {connectCluster, CLUSTER_CLIENTS, CLUSTER_CLIENT_LABELS} = require('./lib/cluster-clients');
const {within} = require('../test/support/cluster_load');

const SCENARIOS = ['kill', 'failover', 'stop-queued', 'stop-promote'];
const CLIENTS = Object.keys(CLUSTER_CLIENTS);
const LOOPS = 256;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(values, fraction) {
  return values.length === 0 ? null : quantile(Float64Array.from(values).sort(), fraction);
}

// The most frequent failure texts, numbers and ports folded.
function topMessages(failures, count = 3) {
  const tally = new Map();
  for (const {message} of failures) {
    const text = message.replace(/\d+/g, 'N');
    tally.set(text, (tally.get(text) ?? 0) + 1);
  }
  return [...tally].sort((a, b) => b[1] - a[1]).slice(0, count).map(([text, n]) => `${n}x ${text}`);
}

// ---- one run (child process) ----

function slotsOf(master) {
  const slots = new Set();
  for (const [from, to] of master.slots) for (let slot = from; slot <= to; slot += 1) slots.add(slot);
  return slots;
}

async function promotion(cluster, port, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      if ((await cluster.masters()).some((master) => master.port === port)) return Date.now();
    } catch {
      // a node that is going away
    }
    await sleep(50);
  }
  return null;
}

// Rounds of GETs, one every 200 ms, of a key of every slot in `slots` not yet
// served, from now on, without waiting for the calls of earlier rounds (a
// call stuck on a silent node must not hide the slots served elsewhere); a
// slot is served by a success settled before `until`. Resolves with slot ->
// time served.
async function probe(client, keys, slots, until) {
  const served = new Map();
  while (served.size < slots.size && Date.now() < until) {
    const issuedAt = Date.now();
    for (const slot of slots) {
      if (served.has(slot)) continue;
      client.get(keys[slot]).then(() => {
        const settledAt = Date.now();
        if (settledAt <= until && !served.has(slot)) served.set(slot, settledAt);
      }, () => {});
    }
    await sleep(Math.max(0, issuedAt + 200 - Date.now()));
  }
  return served;
}

const seconds = (ms) => (ms === null || ms === undefined ? null : ms / 1000);

const SCENARIO_RUNS = {
  async kill({cluster, client, keys, ClusterLoad}) {
    const victim = (await cluster.masters())[2];
    const slots = slotsOf(victim);
    const load = new ClusterLoad(client, keys, {loops: LOOPS, maxMs: 60_000}).start();
    await sleep(2000);
    const killedAt = Date.now();
    await cluster.node(victim.port).kill('SIGKILL');
    const promoted = promotion(cluster, victim.replicas[0], 20_000);
    const served = await probe(client, keys, slots, killedAt + 20_000);
    const promotedAt = await promoted;
    await sleep(1000);
    await within(15_000, load.stop());
    const allServedAt = served.size === slots.size ? Math.max(...served.values()) : null;
    return {
      calls: load.settled,
      failed: load.failures.length,
      failedOther: load.failures.filter((failure) => !slots.has(failure.slot)).length,
      wrongReads: load.wrongReads.length,
      promotionS: seconds(promotedAt && promotedAt - killedAt),
      allServedS: seconds(allServedAt && allServedAt - killedAt),
      allServedAfterPromotionS: seconds(allServedAt && promotedAt && allServedAt - promotedAt),
      slotsServed: served.size,
      slots: slots.size,
      messages: topMessages(load.failures),
    };
  },

  async failover({cluster, client, keys, ClusterLoad}) {
    const load = new ClusterLoad(client, keys, {loops: LOOPS, maxMs: 90_000}).start();
    await sleep(2000);
    const rounds = 6;
    for (let round = 0; round < rounds; round += 1) {
      const masters = await cluster.masters();
      const replica = masters[round % masters.length].replicas[0];
      await cluster.node(replica).command(['CLUSTER', 'FAILOVER']);
      await promotion(cluster, replica, 20_000);
      await cluster.waitStable(20_000);
      await sleep(500);
    }
    await sleep(1000);
    await within(15_000, load.stop());
    return {
      rounds,
      calls: load.settled,
      failed: load.failures.length,
      wrongReads: load.wrongReads.length,
      messages: topMessages(load.failures),
    };
  },

  async 'stop-queued'({cluster, client, keys, ClusterLoad}) {
    const victim = (await cluster.masters())[2];
    const slots = slotsOf(victim);
    await cluster.node(victim.replicas[0]).command(['CONFIG', 'SET', 'cluster-replica-no-failover', 'yes']);
    for (const node of cluster.live()) await node.command(['CONFIG', 'SET', 'cluster-require-full-coverage', 'no']);
    const silentKeys = keys.filter((key, slot) => slots.has(slot));
    const otherKeys = keys.filter((key, slot) => !slots.has(slot));
    const calls = [];
    const load = new ClusterLoad(client, otherKeys, {
      loops: 64,
      maxMs: 60_000,
      onSettle: (op, key, ok, issuedAt, settledAt) => calls.push([issuedAt, settledAt]),
    }).start();
    await sleep(2000);
    const stoppedAt = Date.now();
    cluster.node(victim.port).signal('SIGSTOP');
    const queued = [];
    for (let i = 0; i < 20_000; i += 1) {
      queued.push(client.set(silentKeys[i % silentKeys.length], `queued ${i}`).then(() => true, () => false));
    }
    await sleep(5000);
    const wokenAt = Date.now();
    cluster.node(victim.port).signal('SIGCONT');
    const queuedOutcomes = await within(30_000, Promise.all(queued), null);
    await sleep(500);
    await within(15_000, load.stop());
    const issuedIn = (from, to) => calls.filter(([issuedAt]) => issuedAt >= from && issuedAt < to);
    const before = issuedIn(stoppedAt - 1500, stoppedAt);
    const during = issuedIn(stoppedAt, wokenAt);
    const settledIn = (from, to) => calls.filter(([, settledAt]) => settledAt >= from && settledAt < to).length;
    return {
      p50BeforeMs: percentile(before.map(([a, b]) => b - a), 0.5),
      p50DuringMs: percentile(during.map(([a, b]) => b - a), 0.5),
      doneBeforePerS: settledIn(stoppedAt - 1500, stoppedAt) / 1.5,
      doneDuring: settledIn(stoppedAt, wokenAt),
      stoppedS: (wokenAt - stoppedAt) / 1000,
      failedOther: load.failures.length,
      queuedFailed: queuedOutcomes ? queuedOutcomes.filter((ok) => !ok).length : null,
      queuedUnsettled: queuedOutcomes ? 0 : queued.length,
      messages: topMessages(load.failures),
    };
  },

  async 'stop-promote'({cluster, client, keys, ClusterLoad}) {
    const victim = (await cluster.masters())[2];
    const slots = slotsOf(victim);
    const load = new ClusterLoad(client, keys, {loops: LOOPS, maxMs: 60_000}).start();
    await sleep(2000);
    const stoppedAt = Date.now();
    const wakeAt = stoppedAt + 12_000;
    cluster.node(victim.port).signal('SIGSTOP');
    const promotedAt = await promotion(cluster, victim.replicas[0], 10_000);
    const served = promotedAt ? await probe(client, keys, slots, wakeAt) : new Map();
    await sleep(Math.max(0, wakeAt - Date.now()));
    cluster.node(victim.port).signal('SIGCONT');
    await sleep(1000);
    await within(15_000, load.stop());
    const allServedAt = served.size === slots.size ? Math.max(...served.values()) : null;
    return {
      promotionS: seconds(promotedAt && promotedAt - stoppedAt),
      slotsServed: served.size,
      slots: slots.size,
      allServedAfterPromotionS: seconds(allServedAt && allServedAt - promotedAt),
      calls: load.settled,
      failed: load.failures.length,
      failedOther: load.failures.filter((failure) => !slots.has(failure.slot)).length,
      messages: topMessages(load.failures),
    };
  },
};

async function runOne(clientName, scenario) {
  const {startCluster, keyPerSlot} = require('../test/support/cluster_topology');
  const {ClusterLoad} = require('../test/support/cluster_load');
  const cluster = await startCluster({masters: 3, replicas: 1, nodeTimeoutMs: 1000});
  try {
    const keys = keyPerSlot(`bench:cluster-faults:${process.pid}`);
    const seeds = cluster.seeds().map(([host, port]) => ({host, port}));
    const client = await connectCluster(clientName, seeds);
    const result = await SCENARIO_RUNS[scenario]({cluster, client, keys, ClusterLoad});
    await within(5000, Promise.resolve().then(() => client.close()).catch(() => {}));
    return result;
  } finally {
    await cluster.stop();
  }
}

// ---- the parent's table ----

const show = {
  count,
  s: (value) => (value === null || value === undefined ? 'never' : `${value.toFixed(1)} s`),
  ms: (value) => (value === null || value === undefined ? 'n/a' : `${value.toFixed(value < 10 ? 1 : 0)} ms`),
};

function rows(results, clients) {
  const cell = (scenario, client, render) => cellOf(results, scenario, client, render);
  const table = [
    ['kill', 'SIGKILL of a master: calls failed', (r) => `${show.count(r.failed)} of ${show.count(r.calls)}`],
    ['kill', 'of those, on the other masters\' slots', (r) => show.count(r.failedOther)],
    ['kill', 'all slots served again after the kill', (r) => show.s(r.allServedS)],
    ['kill', 'same, after the promotion', (r) => show.s(r.allServedAfterPromotionS)],
    ['failover', 'CLUSTER FAILOVER x6: calls failed', (r) => `${show.count(r.failed)} of ${show.count(r.calls)}`],
    ['stop-queued', 'master stopped, 20,000 queued: other masters\' p50 before / during',
      (r) => `${show.ms(r.p50BeforeMs)} / ${show.ms(r.p50DuringMs)}`],
    ['stop-queued', 'same, calls done during the 5 s stop (rate before)',
      (r) => `${show.count(r.doneDuring)} (${show.count(Math.round(r.doneBeforePerS))}/s)`],
    ['stop-promote', 'master stopped 12 s, promoted: its slots served while stopped',
      (r) => `${show.count(r.slotsServed)} of ${show.count(r.slots)}`],
    ['stop-promote', 'same, all served after the promotion', (r) => show.s(r.allServedAfterPromotionS)],
    ['stop-promote', 'same, calls failed on the other masters\' slots', (r) => show.count(r.failedOther)],
  ];
  return table
    .filter(([scenario]) => results[scenario])
    .map(([scenario, label, render]) => [label, ...clients.map((client) => cell(scenario, client, render))]);
}

faultBench({
  name: 'cluster-faults',
  file: __filename,
  scenarios: SCENARIOS,
  clients: CLIENTS,
  labels: CLUSTER_CLIENT_LABELS,
  timeoutS: 150,
  runOne,
  rows,
});
