'use strict';
// The workloads, in the order a round runs them.

const ORDER = ['serial', 'concurrent', 'command-get', 'command', 'burst', 'large', 'hash', 'range', 'stream', 'cluster', 'tls', 'pubsub', 'idle', 'blocking'];
const WORKLOADS = new Map(ORDER.map((name) => [name, require(`./${name}`)]));

// Registering a workload is adding its file here: one not named above runs after
// those, in the order of its name.
for (const file of require('node:fs').readdirSync(__dirname).sort()) {
  const name = file.slice(0, -'.js'.length);
  if (!file.endsWith('.js') || file === 'index.js' || WORKLOADS.has(name)) continue;
  ORDER.push(name);
  WORKLOADS.set(name, require(`./${name}`));
}

function getWorkload(name) {
  const workload = WORKLOADS.get(name);
  if (!workload) throw new Error(`unknown workload ${name}; known: ${ORDER.join(', ')}`);
  return workload;
}

// Counts scale; warm-ups, value sizes, windows and data-set shapes do not, so a scaled run
// measures the same thing for less time.
function paramsFor(workload, scale) {
  const params = {...workload.fixed};
  for (const [key, count] of Object.entries(workload.counts)) {
    params[key] = Math.max(1, Math.round(count * scale));
  }
  return params;
}

module.exports = {ORDER, getWorkload, paramsFor};
