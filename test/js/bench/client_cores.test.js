'use strict';
// The bench's --client-cores: which processors the server and the clients get.

const test = require('node:test');
const assert = require('node:assert/strict');
const {parseCpuList, planCores, pinned, helperCommand} = require('../../../bench/lib/cores');
const {parseRunArgs, UsageError} = require('../../../bench/lib/args');

test('CPU lists read as the kernel writes them', () => {
  assert.deepEqual(parseCpuList('0-3,8,10-11\n'), [0, 1, 2, 3, 8, 10, 11]);
  assert.deepEqual(parseCpuList('5'), [5]);
  for (const bad of ['3-1', 'a', '1-x']) assert.throws(() => parseCpuList(bad), /bad CPU list/);
});

test('the server and the helper get the last processors and each client set the first N of the rest', () => {
  const plan = planCores([1, 2, 'all'], [2, 3, 5, 7, 8]);
  assert.deepEqual([plan.server, plan.helper], [8, 7]);
  assert.deepEqual(plan.sets.map((s) => s.cpus), [[2], [2, 3], [2, 3, 5]]);
  assert.deepEqual(plan.sets.map((s) => s.label), ['1', '2', 'all (3)']);
  assert.throws(() => planCores([3], [0, 1, 2, 3]), /only 2 processors/);
  assert.throws(() => planCores([1], [0]), /at least 2 processors/);
  const two = planCores([1], [0, 1]);
  assert.deepEqual([two.server, two.helper, two.sets[0].cpus], [1, null, [0]]);
  assert.deepEqual(helperCommand('node', ['p'], {BENCH_HELPER_CPUS: '7'}), {file: 'taskset', args: ['-c', '7', 'node', 'p']});
  assert.deepEqual(helperCommand('node', ['p'], {}), {file: 'node', args: ['p']});
  assert.deepEqual(pinned([0, 1], 'node', ['x']), {file: 'taskset', args: ['-c', '0,1', 'node', 'x']});
  assert.deepEqual(pinned(null, 'node', ['x']), {file: 'node', args: ['x']});
});

test('--client-cores and --baseline parse into the run settings', () => {
  const names = ['serial'];
  assert.equal(parseRunArgs([], {}, names).clientCores, null);
  assert.deepEqual(parseRunArgs(['--client-cores', '1,2,all,2'], {}, names).clientCores, [1, 2, 'all']);
  for (const bad of ['0', '1.5', 'x', ',']) {
    assert.throws(() => parseRunArgs(['--client-cores', bad], {}, names), UsageError);
  }
  const withBase = parseRunArgs(['--baseline', 'old.node', '--clients', 'kesta,ioredis'], {}, names);
  assert.deepEqual(withBase.clients, ['kesta', 'kesta-base', 'ioredis']);
  assert.throws(() => parseRunArgs(['--clients', 'kesta-base'], {}, names), /needs --baseline/);
  assert.ok(!parseRunArgs([], {}, names).clients.includes('kesta-base'));
});
