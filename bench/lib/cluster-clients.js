'use strict';
// The cluster clients compared by bench/cluster-faults.js, each with its own
// defaults, behind one shape: get(key), set(key, value), close().

const {REPO_ROOT, load} = require('./clients');

async function connectKesta(seeds) {
  const kesta = load(REPO_ROOT, 'the kesta add-on');
  const client = await kesta.conn(kesta.Server.cluster(seeds.map(({host, port}) => [host, port])));
  return {
    get: (key) => client.get(key),
    set: (key, value) => client.set(key, value),
    close: () => client.quit(),
  };
}

async function connectIoredis(seeds) {
  const Redis = load('ioredis', 'ioredis');
  const client = new Redis.Cluster(seeds);
  // Errors of single nodes are expected while the cluster changes.
  client.on('error', () => {});
  client.on('node error', () => {});
  await new Promise((resolve, reject) => {
    client.once('ready', resolve);
    client.once('end', () => reject(new Error('ioredis Cluster ended before it was ready')));
  });
  return {
    get: (key) => client.get(key),
    set: (key, value) => client.set(key, value),
    close: () => client.quit(),
  };
}

async function connectNodeRedis(seeds) {
  const redis = load('redis', 'node-redis (package redis)');
  const client = redis.createCluster({rootNodes: seeds.map(({host, port}) => ({url: `redis://${host}:${port}`}))});
  client.on('error', () => {});
  await client.connect();
  return {
    get: (key) => client.get(key),
    set: (key, value) => client.set(key, value),
    close: () => (typeof client.close === 'function' ? client.close() : client.quit()),
  };
}

const CLUSTER_CLIENTS = {
  'kesta': connectKesta,
  'ioredis': connectIoredis,
  'node-redis': connectNodeRedis,
};

const CLUSTER_CLIENT_LABELS = {
  'kesta': 'kesta',
  'ioredis': 'ioredis Cluster',
  'node-redis': 'node-redis createCluster',
};

function connectCluster(name, seeds) {
  const connector = CLUSTER_CLIENTS[name];
  if (!connector) throw new Error(`unknown cluster client ${name}`);
  return connector(seeds);
}

module.exports = {connectCluster, CLUSTER_CLIENTS, CLUSTER_CLIENT_LABELS};
