'use strict';
// The add-on under test and the servers the test runner started.

const crypto = require('node:crypto');
const path = require('node:path');

const addon = require(path.join(__dirname, '..', '..', '..', 'index.js'));

const host = process.env.KESTA_REDIS_HOST || '127.0.0.1';
const port = process.env.KESTA_REDIS_PORT ? Number(process.env.KESTA_REDIS_PORT) : undefined;
const user = process.env.KESTA_REDIS_USER;
const password = process.env.KESTA_REDIS_PASSWORD;
const clusterPorts = process.env.KESTA_CLUSTER_PORTS
  ? process.env.KESTA_CLUSTER_PORTS.split(',').map(Number)
  : undefined;

// Options for `describe`/`test` that skip when no server was started.
const needsServer = port === undefined ? { skip: 'KESTA_REDIS_PORT is not set' } : {};
const needsAcl = user === undefined || password === undefined ? { skip: 'KESTA_REDIS_USER/PASSWORD not set' } : {};
const needsCluster = clusterPorts === undefined ? { skip: 'KESTA_CLUSTER_PORTS is not set' } : {};

// A key no other test uses.
function uniqueKey(label = 'k') {
  return `kesta-test:${label}:${crypto.randomBytes(6).toString('hex')}`;
}

function standalone() {
  return addon.Server.hostPort(host, port);
}

// Resolves true once a write and a read of `key` through `client` succeed
// again (after a lost connection), polling with `eventually`.
async function recovers(client, key = uniqueKey('recovers')) {
  return eventually(async () => {
    try {
      await client.set(key, 'back');
      return (await client.get(key)) === 'back';
    } catch {
      return false;
    }
  });
}

// Resolves when the assertion-free condition `check` is true, polling with a
// bounded number of tries (never a timed assertion).
async function eventually(check, tries = 200, pauseMs = 25) {
  for (let i = 0; i < tries; i += 1) {
    if (await check()) return true;
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
  return false;
}

module.exports = {
  addon,
  host,
  port,
  user,
  password,
  clusterPorts,
  needsServer,
  needsAcl,
  needsCluster,
  uniqueKey,
  standalone,
  eventually,
  recovers,
};
