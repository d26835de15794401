'use strict';
// One client running one workload in a fresh process. Prints one JSON line:
//   node bench/lib/worker.js <client> <workload> [--host H] [--port P] [--scale F] [--time-limit-ms N]
//        [--cluster-ports A,B,C] [--tls-ca FILE --tls-plain-port P]
// Data set-up is the parent's job; this process only warms up, checks and measures.

const fs = require('node:fs');
const {parseWorkerArgs} = require('./args');
const {connect} = require('./clients');
const {startStallMonitor} = require('./stall');
const {getWorkload, paramsFor} = require('../workloads');

// Resolves once the line is flushed, so exiting cannot cut it short.
function report(result) {
  return new Promise((resolve) => process.stdout.write(`${JSON.stringify(result)}\n`, resolve));
}

function targetOf(options, workload) {
  const target = {host: options.host, port: options.port};
  if (workload.target === 'cluster') {
    if (!options.clusterPorts) throw new Error('this workload needs --cluster-ports');
    target.cluster = options.clusterPorts.map((port) => [options.host, port]);
  }
  // A workload of client-side caching: each client with its own cache, if it has one.
  if (workload.cache) target.cache = true;
  if (workload.target === 'tls') {
    if (!options.tlsCa) throw new Error('this workload needs --tls-ca and --tls-plain-port');
    target.tls = {ca: fs.readFileSync(options.tlsCa, 'utf8'), plainPort: options.tlsPlainPort};
  }
  return target;
}

async function main() {
  const [clientName, workloadName, ...rest] = process.argv.slice(2);
  if (!clientName || !workloadName) throw new Error('usage: worker.js <client> <workload> [flags]');
  const options = parseWorkerArgs(rest);
  const workload = getWorkload(workloadName);
  const params = paramsFor(workload, options.scale);
  const deadline = Date.now() + options.timeLimitMs;
  const base = {client: clientName, workload: workloadName, params};

  let client;
  try {
    client = await connect(clientName, targetOf(options, workload));
  } catch (err) {
    await report({...base, ok: false, unavailable: Boolean(err.unavailable), error: err.message});
    return 0;
  }

  await workload.prepare(client, params, deadline);

  // An idle client is measured without the timer, whose own wake-ups would dominate.
  const stall = workload.kind === 'idle' ? null : startStallMonitor();
  const cpuBefore = process.cpuUsage();
  const start = process.hrtime.bigint();
  const ops = await workload.run(client, params, deadline);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  const stalls = stall ? stall.stop() : {};

  await client.close();
  const cpuMicros = cpu.user + cpu.system;
  await report({
    ...base,
    ok: true,
    ops,
    unit: workload.unit,
    seconds,
    rate: ops / seconds,
    cpuMicrosPerOp: cpuMicros / ops,
    cpuPercentOfCore: (100 * cpuMicros) / (seconds * 1e6),
    cpuUserMicros: cpu.user,
    cpuSystemMicros: cpu.system,
    maxRssKiB: process.resourceUsage().maxRSS,
    ...stalls,
    ...(workload.extra ? workload.extra(params, ops, seconds) : {}),
  });
  return 0;
}

main().then(
    (code) => process.exit(code),
    async (err) => {
      const [clientName, workloadName] = process.argv.slice(2);
      await report({client: clientName, workload: workloadName, ok: false, error: err?.stack ?? String(err)});
      process.exit(1);
    });
