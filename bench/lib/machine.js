'use strict';
// What a result depends on besides the code: machine, runtimes and peer versions.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function packageVersion(name) {
  let dir;
  try {
    dir = path.dirname(require.resolve(name));
  } catch {
    return null;
  }
  // Walk up from the entry file: some packages do not export package.json.
  for (let i = 0; i < 6; i++, dir = path.dirname(dir)) {
    const file = path.join(dir, 'package.json');
    if (!fs.existsSync(file)) continue;
    const pkg = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (pkg.name === name) return pkg.version;
  }
  return null;
}

function describeMachine() {
  const cpus = os.cpus();
  return {
    cpuModel: cpus[0]?.model ?? 'unknown',
    cpuCount: cpus.length,
    totalMemoryBytes: os.totalmem(),
    platform: `${os.platform()} ${os.release()} ${os.arch()}`,
  };
}

function loadAverage() {
  return os.loadavg().map((v) => Number(v.toFixed(2)));
}

function peerVersions() {
  return {
    'ioredis': packageVersion('ioredis'),
    'redis': packageVersion('redis'),
    '@redis/client': packageVersion('@redis/client'),
  };
}

module.exports = {describeMachine, loadAverage, peerVersions};
