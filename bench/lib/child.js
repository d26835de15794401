'use strict';
// A child process with its output collected and a time limit; the one running is
// known, so an interrupted run can kill it by its pid.

const {spawn} = require('node:child_process');

const running = new Set();

function runChild(file, args, {env = process.env, timeoutMs}) {
  return new Promise((resolve) => {
    const child = spawn(file, args, {stdio: ['ignore', 'pipe', 'pipe'], env});
    running.add(child);
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    let spawnError = null;
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('error', (err) => {
      spawnError = err;
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      resolve({stdout, stderr, code, signal, timedOut, spawnError});
    });
  });
}

function killRunning() {
  for (const child of running) child.kill('SIGKILL');
}

module.exports = {runChild, killRunning};
