'use strict';
// The package's install step. Nothing to do when an add-on loads here (the
// prebuild for this platform, or an earlier build); otherwise it builds from
// source with CMake into build/kesta.node. When that cannot run, the install
// fails with one message naming everything missing and how to get it.
//   npm install kesta --build-from-source    builds even when a prebuild loads
// In a git checkout it does nothing: there scripts/build.sh builds.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const say = (line) => process.stderr.write(`kesta: ${line}\n`);

function run(file, args, options = {}) {
  return childProcess.spawnSync(file, args, { encoding: 'utf8', timeout: 120_000, ...options });
}

// Loads the package in a child process, so that a binary that takes the
// process down cannot take the install with it.
function loads() {
  const env = { ...process.env };
  delete env.KESTA_ADDON;
  const result = run(process.execPath, ['-e', `require(${JSON.stringify(root)})`], { env });
  return { ok: result.status === 0, why: (result.stderr || result.error?.message || '').trim() };
}

function firstCommand(names) {
  for (const name of names) {
    if (name && run(name, ['--version']).status === 0) return name;
  }
  return undefined;
}

function cmakeVersionOk(cmake) {
  const match = /version (\d+)\.(\d+)/.exec(run(cmake, ['--version']).stdout || '');
  return match !== null && (Number(match[1]) > 3 || (Number(match[1]) === 3 && Number(match[2]) >= 20));
}

function compiles(compiler, source, flags = []) {
  const result = run(compiler, ['-std=c++20', ...flags, '-fsyntax-only', '-x', 'c++', '-'], { input: source });
  return result.status === 0;
}

const COROUTINES = `#include <coroutine>
struct task { struct promise_type {
  task get_return_object() { return {}; }
  std::suspend_never initial_suspend() { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void return_void() {} void unhandled_exception() {} }; };
task f() { co_return; }
int main() { f(); }
`;

// Node-API headers: the running node's own (official tarballs and nvm ship
// them in <prefix>/include/node), else the node-api-headers package.
function nodeApiHeaders() {
  const own = path.join(path.dirname(path.dirname(process.execPath)), 'include', 'node');
  if (fs.existsSync(path.join(own, 'node_api.h'))) return own;
  try {
    const pkg = require.resolve('node-api-headers/package.json', { paths: [root] });
    const dir = path.join(path.dirname(pkg), 'include');
    if (fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  } catch {
    // not installed
  }
  return undefined;
}

function buildFromSource(why) {
  const missing = [];
  const cmake = firstCommand([process.env.CMAKE, 'cmake']);
  if (!cmake || !cmakeVersionOk(cmake)) {
    missing.push('CMake 3.20 or newer: apt-get install cmake');
  }
  const compiler = firstCommand([process.env.CXX, 'c++', 'g++', 'clang++']);
  const coroutines = compiler && compiles(compiler, COROUTINES);
  if (!coroutines) {
    missing.push('a C++20 compiler with coroutines (GCC 11 or Clang 14 and newer): apt-get install g++');
  } else if (!compiles(compiler, '#include <asio/version.hpp>\n')) {
    missing.push('the asio headers (standalone asio 1.18 or newer): apt-get install libasio-dev');
  }
  const ninja = firstCommand(['ninja']);
  if (!ninja && !firstCommand(['make'])) missing.push('a build tool: apt-get install make (or ninja-build)');
  const headers = nodeApiHeaders();
  if (!headers) {
    missing.push("Node's headers: a node from the official tarballs (with include/node), " +
      'or npm install node-api-headers, or apt-get install libnode-dev');
  }
  if (missing.length > 0) {
    say(`no prebuilt add-on loads on ${process.platform}-${process.arch}, ` +
      'and building it from source needs what this machine lacks:');
    for (const item of missing) process.stderr.write(`  - ${item}\n`);
    process.stderr.write('(package names are Debian\'s and Ubuntu\'s; run apt-get as root)\n');
    if (why) process.stderr.write(`Why no add-on loads:\n${why.replace(/^/gm, '  ')}\n`);
    return 1;
  }

  const build = path.join(root, 'build');
  const configure = [
    '-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DKESTA_TESTS=OFF',
    `-DNODE_API_INCLUDE_DIR=${headers}`,
    ...(ninja ? ['-G', 'Ninja'] : []),
    ...(process.env.CXX ? [] : [`-DCMAKE_CXX_COMPILER=${compiler}`]),
  ];
  say(`building from source (${why ? 'no prebuild loads' : 'asked for'})`);
  const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));
  for (const args of [configure, ['--build', build, '--target', 'kesta', '--parallel', jobs]]) {
    const result = childProcess.spawnSync(cmake, args, { stdio: 'inherit', timeout: 1_800_000 });
    if (result.status !== 0) {
      say(`cmake ${args[0]} ${args[1]} failed${result.error ? `: ${result.error.message}` : ''}`);
      return 1;
    }
  }
  const check = loads();
  if (!check.ok) {
    say(`the add-on built from source does not load:\n${check.why}`);
    return 1;
  }
  return 0;
}

function main() {
  if (fs.existsSync(path.join(root, '.git'))) return 0;
  const fromSource = /^(1|true)$/i.test(process.env.npm_config_build_from_source || '') ||
    /^(1|true)$/i.test(process.env.KESTA_BUILD_FROM_SOURCE || '');
  if (!fromSource) {
    const check = loads();
    if (check.ok) return 0;
    return buildFromSource(check.why || 'it failed to load');
  }
  return buildFromSource('');
}

process.exitCode = main();
