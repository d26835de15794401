'use strict';
// Failovers behind sentinels under a load of SET and GET: a graceful one
// (SENTINEL FAILOVER, twice), a master stopped (SIGSTOP) until a replica is
// promoted, and a master killed (SIGKILL). No read fails; the only failures
// are writes in flight when the connection went, with the unknown-outcome
// text; every loop succeeds again after the switch is announced.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { conn } = require('../../../index.js');
const { sentinel } = require('../../../extra.js');
const { startSentinel } = require('../../support/sentinel');
const { RawConnection } = require('../helpers/resp');
const { uniqueKey } = require('../helpers/env');

const UNKNOWN_OUTCOME = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';
const LOOPS = 8;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Loops of SET then GET of their own key until stopped (bounded in count).
function startLoad(client) {
  const state = {
    stop: false,
    writeFailures: [],
    readFailures: [],
    lostWrites: 0,
    lastSuccess: new Array(LOOPS).fill(0),
    done: 0,
  };
  const loops = Array.from({ length: LOOPS }, async (_, loop) => {
    const key = uniqueKey(`load${loop}`);
    let written = null;
    for (let i = 0; i < 200_000 && !state.stop; i += 1) {
      try {
        await client.set(key, String(i));
        written = String(i);
      } catch (error) {
        state.writeFailures.push(error.message);
        written = null; // its outcome is unknown
      }
      try {
        const value = await client.get(key);
        // A write the old master acknowledged after the promotion is lost by
        // Redis itself (replication is asynchronous): counted, not failed.
        if (written !== null && value !== written) state.lostWrites += 1;
        state.lastSuccess[loop] = Date.now();
        state.done += 1;
      } catch (error) {
        state.readFailures.push(error.message);
      }
    }
  });
  state.finish = async () => {
    state.stop = true;
    await Promise.all(loops);
    return state;
  };
  return state;
}

describe('failovers behind sentinels', () => {
  let deployment;
  let client;
  let announcements;
  const switches = [];
  before(async () => {
    deployment = await startSentinel();
    // When each switch was announced, as a sentinel subscriber sees it.
    announcements = await RawConnection.open(deployment.sentinelPorts[0]);
    await announcements.command('SUBSCRIBE', '+switch-master');
    announcements.onUnsolicited(() => switches.push(Date.now()));
    client = await conn(sentinel(deployment.nodes(), deployment.name), undefined, undefined, undefined, undefined, {
      reconnect: { attempts: 100, minDelay: 50, maxDelay: 200 },
    });
  });
  after(async () => {
    if (client) await client.quit();
    if (announcements) announcements.close();
    if (deployment) await deployment.stop();
  });

  // Runs `fault` under load; then every loop must succeed again. Gives the
  // time from the announcement until all loops were served again.
  async function underLoad(t, fault) {
    const load = startLoad(client);
    await sleep(200);
    const seen = switches.length;
    await fault();
    while (switches.length === seen) await sleep(20);
    const announced = switches[switches.length - 1];
    const deadline = Date.now() + 10_000;
    while (load.lastSuccess.some((at) => at <= announced) && Date.now() < deadline) await sleep(20);
    const served = Math.max(...load.lastSuccess) - announced;
    await sleep(100);
    const state = await load.finish();
    assert.ok(state.lastSuccess.every((at) => at > announced), 'every loop succeeds after the switch');
    assert.deepEqual(state.readFailures, []);
    for (const message of state.writeFailures) assert.equal(message, UNKNOWN_OUTCOME);
    t.diagnostic(
      `writes failed ${state.writeFailures.length}, reads failed 0, loops served again ${served} ms ` +
        `after the announcement, ${state.done} rounds done, ${state.lostWrites} writes lost by the server`,
    );
  }

  test('SENTINEL FAILOVER, twice', async (t) => {
    for (let round = 0; round < 2; round += 1) {
      await deployment.waitReady();
      await underLoad(t, () => deployment.failover());
    }
  });

  test('a master stopped until a replica is promoted: the client moves on the announcement', async (t) => {
    await deployment.waitReady();
    const old = await deployment.currentMaster();
    const stopped = deployment.process(old);
    try {
      await underLoad(t, async () => {
        stopped.signal('SIGSTOP');
        await deployment.waitMaster((port) => port !== old);
      });
    } finally {
      stopped.signal('SIGCONT');
    }
  });

  test('a master killed', async (t) => {
    await deployment.waitReady();
    const old = await deployment.currentMaster();
    await underLoad(t, () => deployment.process(old).kill('SIGKILL'));
  });
});
