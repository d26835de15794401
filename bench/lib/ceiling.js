'use strict';
// The server's own ceiling for a workload: redis-benchmark with the same command,
// connection count and pipeline depth, run by the parent in the same round as the
// clients. A workload of several commands in equal shares (HSET and HMGET) combines
// their rates harmonically: the time for all requests over their count.

const {runChild} = require('./child');
const {pinned} = require('./cores');

function parseCsv(text) {
  const rows = text.trim().split('\n').filter((line) => line.startsWith('"'));
  const last = rows[rows.length - 1];
  if (!last || last.startsWith('"test"')) return null;
  const cells = last.split('","').map((cell) => cell.replace(/"/g, ''));
  const rps = Number(cells[1]);
  return Number.isFinite(rps) && rps > 0 ? rps : null;
}

async function runBenchmark(args, timeoutMs, cpus) {
  const command = pinned(cpus, 'redis-benchmark', args);
  const {stdout, stderr, code, timedOut, spawnError} = await runChild(command.file, command.args, {timeoutMs});
  if (spawnError) {
    return {error: spawnError.code === 'ENOENT' ? 'redis-benchmark not found (Debian: redis-tools)' : spawnError.message};
  }
  if (timedOut) return {error: `redis-benchmark killed after ${timeoutMs / 1000} s`};
  const rps = parseCsv(stdout);
  if (rps === null) return {error: `redis-benchmark (exit ${code}) gave no rate: ${(stderr || stdout).trim().slice(-300)}`};
  return {rps};
}

// connection: ['-h', host, '-p', port, ...tls flags]; cpus: where it runs (null: anywhere)
async function measureCeiling(workload, params, connection, timeoutMs, cpus = null) {
  const parts = workload.ceiling(params);
  let requests = 0;
  let seconds = 0;
  const commands = [];
  for (const part of parts) {
    const depthAt = part.args.indexOf('-P');
    const depth = depthAt >= 0 ? Number(part.args[depthAt + 1]) : 1;
    const n = Math.max(depth, Math.round(part.requests));
    const args = [...connection, '-n', String(n), '--csv', ...part.args];
    commands.push(`redis-benchmark ${part.args.join(' ')}`);
    const outcome = await runBenchmark(args, timeoutMs, cpus);
    if (outcome.error) return {ok: false, error: outcome.error};
    requests += n;
    seconds += n / outcome.rps;
  }
  return {ok: true, rate: requests / seconds, commands};
}

module.exports = {measureCeiling};
