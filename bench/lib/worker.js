'use strict';
// One client running one workload in a fresh process. Prints one JSON line:
//   node bench/lib/worker.js <client> <workload> [--host H] [--port P] [--scale F] [--time-limit-ms N]
// Data set-up is the parent's job; this process only warms up, checks and measures.

const {parseWorkerArgs} = require('./args');
const {connect} = require('./clients');
const {getWorkload, paramsFor} = require('../workloads');

// Resolves once the line is flushed, so exiting cannot cut it short.
function report(result) {
  return new Promise((resolve) => process.stdout.write(`${JSON.stringify(result)}\n`, resolve));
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
    client = await connect(clientName, options);
  } catch (err) {
    await report({...base, ok: false, unavailable: Boolean(err.unavailable), error: err.message});
    return 0;
  }

  await workload.prepare(client, params, deadline);

  const cpuBefore = process.cpuUsage();
  const start = process.hrtime.bigint();
  const ops = await workload.run(client, params, deadline);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);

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
    cpuUserMicros: cpu.user,
    cpuSystemMicros: cpu.system,
    maxRssKiB: process.resourceUsage().maxRSS,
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
