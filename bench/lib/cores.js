'use strict';
// Client core counts for --client-cores: the server gets a processor of its own,
// a workload's helper process (the publisher) another, and each client process
// (worker or redis-benchmark) is started under taskset on the first N of the
// others, as a container limited to N processors sees it.

const fs = require('node:fs');
const {runChild} = require('./child');

// "0-3,8,10-11" -> [0, 1, 2, 3, 8, 10, 11]
function parseCpuList(text) {
  const cpus = [];
  for (const part of text.trim().split(',').filter(Boolean)) {
    const [from, to = from] = part.split('-').map(Number);
    if (!Number.isInteger(from) || !Number.isInteger(to) || to < from) throw new Error(`bad CPU list ${text}`);
    for (let cpu = from; cpu <= to; cpu++) cpus.push(cpu);
  }
  return cpus;
}

// The processors this process may run on (its affinity, as taskset set it).
function allowedCpus() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const line = status.split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  if (!line) throw new Error('no Cpus_allowed_list in /proc/self/status');
  return parseCpuList(line.slice(line.indexOf(':') + 1));
}

// counts: [1, 2, 'all'] -> {server: cpu, helper: cpu or null, sets: [{label, cpus}]};
// 'all' is every allowed processor but those two. With 2 processors the helper
// shares the clients' processors.
function planCores(counts, cpus = allowedCpus()) {
  if (cpus.length < 2) throw new Error('--client-cores needs at least 2 processors (one is the server\'s)');
  const server = cpus[cpus.length - 1];
  const helper = cpus.length >= 3 ? cpus[cpus.length - 2] : null;
  const rest = cpus.slice(0, helper === null ? -1 : -2);
  const sets = counts.map((count) => {
    if (count === 'all') return {label: `all (${rest.length})`, count: rest.length, cpus: rest};
    if (count > rest.length) throw new Error(`--client-cores ${count}: only ${rest.length} processors besides the server's`);
    return {label: String(count), count, cpus: rest.slice(0, count)};
  });
  return {server, helper, sets};
}

// The command line that runs file on these processors (none: unpinned).
function pinned(cpus, file, args) {
  if (!cpus) return {file, args};
  return {file: 'taskset', args: ['-c', cpus.join(','), file, ...args]};
}

// A workload's helper process, on the processor the parent set aside for it
// (BENCH_HELPER_CPUS), else wherever its worker runs.
function helperCommand(file, args, env = process.env) {
  const cpus = env.BENCH_HELPER_CPUS ? env.BENCH_HELPER_CPUS.split(',').map(Number) : null;
  return pinned(cpus, file, args);
}

// Every thread of a running process onto one processor.
async function pinProcess(pid, cpu) {
  const {code, stderr, spawnError} = await runChild('taskset', ['-a', '-p', '-c', String(cpu), String(pid)], {timeoutMs: 10000});
  if (spawnError || code !== 0) throw new Error(`taskset of pid ${pid} failed: ${spawnError?.message ?? stderr.trim()}`);
}

module.exports = {parseCpuList, allowedCpus, planCores, pinned, helperCommand, pinProcess};
