'use strict';
// Discovery has a deadline: a seed node that accepts the connection and the
// handshake but never answers for the slot map gets the connect timeout, then
// the next seed is tried; `conn` fails only when every seed has failed.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('../helpers/env');
const { startFakeServer } = require('../../support/fake_server');
const { within } = require('../../support/cluster_load');

const { conn, Server } = env.addon;
// Three times the client's connect timeout (10 s), once per seed that stays silent.
const LIVENESS_MS = 30_000;
const bounded = { timeout: 150_000 };

// Answers the handshake, then never answers anything about the cluster.
function silentSeed() {
  return startFakeServer({
    answer: (args) => (args[0].toUpperCase() === 'CLUSTER' ? { then: 'hang' } : undefined),
  });
}

const askedForSlots = (fake) => fake.commands.some((args) => args[0].toUpperCase() === 'CLUSTER');

describe('discovery with a seed that never answers for the slot map', { ...bounded, ...env.needsCluster, concurrency: true }, () => {
  test('the next seed is tried, and the client works', bounded, async () => {
    const fake = await silentSeed();
    try {
      const seeds = [[fake.host, fake.port], ...env.clusterPorts.map((port) => [env.host, port])];
      const outcome = await within(LIVENESS_MS, conn(Server.cluster(seeds)).then(
        (client) => ({ client }),
        (error) => ({ error: error.message }),
      ), { error: 'conn still pending' });
      assert.equal(outcome.error, undefined);
      try {
        assert.ok(askedForSlots(fake), 'the silent seed was never asked');
        const key = env.uniqueKey('discovered');
        await outcome.client.set(key, 'found');
        assert.equal(await outcome.client.get(key), 'found');
      } finally {
        await outcome.client.quit();
      }
    } finally {
      await fake.close();
    }
  });

  test('conn fails once every seed has failed, and leaves no connection open', bounded, async () => {
    const fakes = [await silentSeed(), await silentSeed()];
    try {
      const seeds = fakes.map((fake) => [fake.host, fake.port]);
      const outcome = await within(LIVENESS_MS * 2, conn(Server.cluster(seeds)).then(
        (client) => ({ client }),
        (error) => ({ error }),
      ), { pending: true });
      if (outcome.client) await outcome.client.quit();
      assert.ok(outcome.error, outcome.pending ? 'conn still pending' : 'conn resolved');
      assert.equal(outcome.error.code, 'GenericFailure');
      assert.ok(fakes.every(askedForSlots), 'not every seed was asked');
      assert.ok(await env.eventually(() => fakes.every((fake) => fake.open() === 0)), 'a connection to a seed stayed open');
    } finally {
      await Promise.all(fakes.map((fake) => fake.close()));
    }
  });
});
