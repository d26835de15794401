'use strict';
// Settings of a bench run, from flags first and the environment second.

class UsageError extends Error {}

const CLIENTS = ['kesta', 'kesta-w2', 'ioredis', 'ioredis-auto', 'node-redis', 'kesta-base', 'kesta-traced'];
// kesta-base runs only with --baseline, kesta-traced only when named.
const DEFAULT_CLIENTS = CLIENTS.filter((c) => c !== 'kesta-base' && c !== 'kesta-traced');
const BOOLEAN_FLAGS = new Set(['help', 'quick', 'no-ceiling']);

const USAGE = `usage: node bench/run.js [options]
  --quick             smoke run: scale 0.1 and 2 rounds unless given (env BENCH_QUICK=1)
  --rounds N          rounds of every workload and client (env BENCH_ROUNDS, default 3)
  --only a,b          workloads to run (env BENCH_ONLY, default all)
  --clients a,b       clients to run (env BENCH_CLIENTS, default ${DEFAULT_CLIENTS.join(',')})
  --scale F           multiply every operation count by F (env BENCH_SCALE, default 1)
  --timeout S         seconds before a hung worker is killed (env BENCH_TIMEOUT, default 120)
  --out FILE          where the JSON results go (env BENCH_OUT, default bench/results.json)
  --no-ceiling        skip the redis-benchmark ceiling (env BENCH_CEILING=0)
  --client-cores L    run every client on N cores for each N in L (e.g. 1,2,all) and the
                      server on a core of its own (env BENCH_CLIENT_CORES, default unpinned)
  --baseline FILE     another build of the add-on, run as the client kesta-base beside
                      kesta in the same rounds (env BENCH_BASELINE)
  kesta-w2 is kesta run with KESTA_WORKER_THREADS=2
  kesta-traced is kesta with a subscriber (doing nothing) on kesta:command and kesta:batch
  REDIS_HOST/REDIS_PORT use that server instead of starting one`;

function readFlags(argv) {
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h') {
      flags.help = true;
      continue;
    }
    if (BOOLEAN_FLAGS.has(arg.slice(2))) {
      flags[arg.slice(2)] = true;
      continue;
    }
    if (!arg.startsWith('--')) throw new UsageError(`unexpected argument ${arg}\n${USAGE}`);
    const eq = arg.indexOf('=');
    if (eq > 0) {
      flags[arg.slice(2, eq)] = arg.slice(eq + 1);
    } else {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value\n${USAGE}`);
      flags[arg.slice(2)] = argv[++i];
    }
  }
  return flags;
}

function positiveNumber(name, text) {
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) throw new UsageError(`${name} must be a positive number, got ${text}`);
  return value;
}

function list(name, text, allowed) {
  const items = text.split(',').map((s) => s.trim()).filter(Boolean);
  for (const item of items) {
    if (!allowed.includes(item)) throw new UsageError(`unknown ${name} ${item}; known: ${allowed.join(', ')}`);
  }
  if (items.length === 0) throw new UsageError(`${name} list is empty`);
  return items;
}

// "1,2,all" -> [1, 2, 'all'], no repeats; null when not asked for.
function coreCounts(text) {
  if (text == null) return null;
  const counts = [];
  for (const item of text.split(',').map((s) => s.trim()).filter(Boolean)) {
    const count = item === 'all' ? 'all' : Number(item);
    if (count !== 'all' && (!Number.isInteger(count) || count <= 0)) {
      throw new UsageError(`--client-cores takes whole numbers above 0 and "all", got ${item}`);
    }
    if (!counts.includes(count)) counts.push(count);
  }
  if (counts.length === 0) throw new UsageError('--client-cores list is empty');
  return counts;
}

function parseRunArgs(argv, env, workloadNames) {
  const flags = readFlags(argv);
  const known = new Set(['help', 'quick', 'no-ceiling', 'rounds', 'only', 'clients', 'scale', 'timeout', 'out', 'client-cores', 'baseline']);
  for (const key of Object.keys(flags)) {
    if (!known.has(key)) throw new UsageError(`unknown option --${key}\n${USAGE}`);
  }
  const pick = (flag, envName, fallback) => flags[flag] ?? env[envName] ?? fallback;
  const quick = Boolean(flags.quick) || env.BENCH_QUICK === '1';
  const rounds = positiveNumber('--rounds', pick('rounds', 'BENCH_ROUNDS', quick ? '2' : '3'));
  if (!Number.isInteger(rounds)) throw new UsageError('--rounds must be a whole number');
  const baseline = pick('baseline', 'BENCH_BASELINE', null);
  const clients = list('client', pick('clients', 'BENCH_CLIENTS', DEFAULT_CLIENTS.join(',')), CLIENTS);
  if (baseline && !clients.includes('kesta-base')) clients.splice(clients.includes('kesta') ? clients.indexOf('kesta') + 1 : 0, 0, 'kesta-base');
  if (!baseline && clients.includes('kesta-base')) throw new UsageError('kesta-base needs --baseline FILE');
  return {
    help: Boolean(flags.help),
    rounds,
    workloads: list('workload', pick('only', 'BENCH_ONLY', workloadNames.join(',')), workloadNames),
    clients,
    baseline,
    quick,
    ceiling: !flags['no-ceiling'] && env.BENCH_CEILING !== '0',
    scale: positiveNumber('--scale', pick('scale', 'BENCH_SCALE', quick ? '0.1' : '1')),
    timeoutMs: 1000 * positiveNumber('--timeout', pick('timeout', 'BENCH_TIMEOUT', '120')),
    out: pick('out', 'BENCH_OUT', null),
    clientCores: coreCounts(pick('client-cores', 'BENCH_CLIENT_CORES', null)),
  };
}

// Worker flags: --host H --port P --scale F --time-limit-ms N
//   [--cluster-ports A,B,C] [--tls-ca FILE --tls-plain-port P]
function parseWorkerArgs(argv) {
  const flags = readFlags(argv);
  return {
    host: flags.host ?? '127.0.0.1',
    port: Number(flags.port ?? 6379),
    clusterPorts: flags['cluster-ports'] ? flags['cluster-ports'].split(',').map(Number) : null,
    tlsCa: flags['tls-ca'] ?? null,
    tlsPlainPort: Number(flags['tls-plain-port'] ?? 0),
    scale: positiveNumber('--scale', flags.scale ?? '1'),
    timeLimitMs: positiveNumber('--time-limit-ms', flags['time-limit-ms'] ?? '110000'),
  };
}

module.exports = {CLIENTS, USAGE, UsageError, readFlags, list, parseRunArgs, parseWorkerArgs};
