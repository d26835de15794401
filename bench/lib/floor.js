'use strict';
// The floor under an awaited call: the native round-trip program
// (bench/native/round_trip_floor.cpp, built with -DKESTA_BENCH=ON) makes the same
// GETs one at a time through a client loop's thread and back to a calling thread,
// with no JavaScript. Its `kernel` figure (both sides sleep while they wait) is the
// floor; `loop-polls` (only the loop's thread spins), `poll` (both spin) and
// `inline` (no hand-off) show what polling and a one-thread client would buy.

const fs = require('node:fs');
const path = require('node:path');
const {runChild} = require('./child');
const {pinned} = require('./cores');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const BINARY = path.join(REPO_ROOT, 'build', 'bench_round_trip_floor');

function floorBinary() {
  return fs.existsSync(BINARY) ? BINARY : null;
}

// target: {key, calls}; host/port: the standalone server; cpus: where it runs.
async function measureFloor(target, host, port, timeoutMs, cpus = null) {
  const binary = floorBinary();
  if (!binary) return {ok: false, unavailable: true, error: 'not built (bash scripts/build.sh with -DKESTA_BENCH=ON in build/)'};
  // A thread spinning on the only processor just takes it from the other.
  const modes = cpus && cpus.length < 2 ? ['kernel', 'inline'] : ['kernel', 'loop-polls', 'poll', 'inline'];
  const command = pinned(cpus, binary, [host, String(port), target.key, String(target.calls), ...modes]);
  const {stdout, stderr, code, timedOut, spawnError} = await runChild(command.file, command.args, {timeoutMs});
  if (spawnError) return {ok: false, error: spawnError.message};
  if (timedOut) return {ok: false, error: `killed after ${timeoutMs / 1000} s`};
  const byMode = {};
  for (const line of stdout.trim().split('\n').filter(Boolean)) {
    try {
      const row = JSON.parse(line);
      byMode[row.mode] = row;
    } catch {
      // not a result line
    }
  }
  const floor = byMode.kernel;
  if (code !== 0 || !floor?.ok) return {ok: false, error: `floor program (exit ${code}): ${(stderr || stdout).trim().slice(-300)}`};
  return {ok: true, rate: floor.rate, cpuMicrosPerOp: floor.cpuMicrosPerOp, modes: byMode};
}

module.exports = {floorBinary, measureFloor};
