'use strict';
// Preloaded (NODE_OPTIONS=--require) into the arm64 node that runs under
// qemu-aarch64-static. Without a binfmt_misc entry for aarch64 the host kernel
// cannot execute the guest's own binary, so every child process that runs
// node again (the test runner runs each file in one) would fail. Spawns of
// process.execPath are turned into spawns of the emulator on the same binary
// and root; all other commands run as they are, natively.
//
// Needs KESTA_QEMU_AARCH64 (the emulator's host path) and QEMU_LD_PREFIX
// (the unpacked root); both pass on to children, and so does this preload.

const qemu = process.env.KESTA_QEMU_AARCH64;
const root = process.env.QEMU_LD_PREFIX;
const patched = Symbol.for('kesta.arm64.emulatedExec');

function throughEmulator(options) {
  if (options && options.file === process.execPath && Array.isArray(options.args)) {
    const [argv0, ...rest] = options.args;
    options.file = qemu;
    options.args = [qemu, '-L', root, '-0', argv0 || process.execPath, process.execPath, ...rest];
  }
  return options;
}

function wrap(holder, name) {
  const original = holder[name];
  if (typeof original !== 'function' || original[patched]) return;
  const replacement = function (options, ...more) {
    return original.call(this, throughEmulator(options), ...more);
  };
  replacement[patched] = true;
  holder[name] = replacement;
}

// Only the emulated arm64 node: a host node that inherits NODE_OPTIONS is left alone.
if (qemu && root && process.arch === 'arm64') {
  // The bindings under child_process: every asynchronous spawn (spawn, fork,
  // exec, the test runner) and every synchronous one (spawnSync, execSync).
  // Bindings are per environment, so worker threads patch their own.
  const binding = process.binding.bind(process);
  wrap(binding('process_wrap').Process.prototype, 'spawn');
  wrap(binding('spawn_sync'), 'spawn');
}
