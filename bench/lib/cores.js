'use strict';
// Client core counts for --client-cores: the server gets a processor of its own
// and each client process (worker or redis-benchmark) is started under taskset
// on the first N of the others, as a container limited to N processors sees it.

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

// counts: [1, 2, 'all'] -> {server: cpu, sets: [{label, cpus}]}; 'all' is every
// allowed processor but the server's.
function planCores(counts, cpus = allowedCpus()) {
  if (cpus.length < 2) throw new Error('--client-cores needs at least 2 processors (one is the server\'s)');
  const server = cpus[cpus.length - 1];
  const rest = cpus.slice(0, -1);
  const sets = counts.map((count) => {
    if (count === 'all') return {label: `all (${rest.length})`, count: rest.length, cpus: rest};
    if (count > rest.length) throw new Error(`--client-cores ${count}: only ${rest.length} processors besides the server's`);
    return {label: String(count), count, cpus: rest.slice(0, count)};
  });
  return {server, sets};
}

// The command line that runs file on these processors (none: unpinned).
function pinned(cpus, file, args) {
  if (!cpus) return {file, args};
  return {file: 'taskset', args: ['-c', cpus.join(','), file, ...args]};
}

// Every thread of a running process onto one processor.
async function pinProcess(pid, cpu) {
  const {code, stderr, spawnError} = await runChild('taskset', ['-a', '-p', '-c', String(cpu), String(pid)], {timeoutMs: 10000});
  if (spawnError || code !== 0) throw new Error(`taskset of pid ${pid} failed: ${spawnError?.message ?? stderr.trim()}`);
}

module.exports = {parseCpuList, allowedCpus, planCores, pinned, pinProcess};
