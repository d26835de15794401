'use strict';
// Failovers behind sentinels under a load of SET and GET: a graceful one
// (SENTINEL FAILOVER, twice), a master stopped (SIGSTOP) until a replica is
// promoted, and a master killed (SIGKILL). No read fails; the only failures
// are writes in flight when the connection went, with the unknown-outcome
// text; every loop succeeds again after the switch is announced. First with
// conn's options at their defaults, for every role (commands, a replica-role
// client, the subscriber, a blocking read, the events they tell), then with
// a tuned reconnect policy.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { conn } = require('../../../index.js');
const { sentinel, subscribe, command } = require('../../../extra.js');
const { startSentinel } = require('../../support/sentinel');
const { RawConnection } = require('../helpers/resp');
const { uniqueKey } = require('../helpers/env');

const UNKNOWN_OUTCOME = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';
const LOOPS = 8;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Loops of SET then GET of their own key until stopped (bounded in count).
function startLoad(client, { readsOnly = false } = {}) {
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
      if (!readsOnly) {
        try {
          await client.set(key, String(i));
          written = String(i);
        } catch (error) {
          state.writeFailures.push(error.message);
          written = null; // its outcome is unknown
        }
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

// Resolves once `check()` is true, polling every 20 ms up to `ms`.
async function until(check, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) await sleep(20);
  return check();
}

describe("failovers behind sentinels with conn's options at their defaults", () => {
  let deployment;
  let announcements;
  const switches = [];
  const clients = [];
  before(async () => {
    // Three replicas: one is killed, and a master after it.
    deployment = await startSentinel({ replicas: 3 });
    announcements = await RawConnection.open(deployment.sentinelPorts[0]);
    await announcements.command('SUBSCRIBE', '+switch-master');
    announcements.onUnsolicited(() => switches.push(Date.now()));
  });
  after(async () => {
    await Promise.all(clients.map((client) => client.quit().catch(() => {})));
    if (announcements) announcements.close();
    if (deployment) await deployment.stop();
  });

  // A client with default options whose events are kept.
  async function open(role) {
    const events = [];
    const client = await conn(sentinel(deployment.nodes(), deployment.name, { role }), undefined, undefined,
      undefined, undefined, { onEvent: (event) => events.push(event) });
    clients.push(client);
    return { client, events };
  }

  async function publishUntil(channel, payload, arrived) {
    for (let i = 0; i < 200 && !arrived(); i += 1) {
      const connection = await RawConnection.open(await deployment.currentMaster());
      try {
        await connection.command('PUBLISH', channel, payload);
      } finally {
        connection.close();
      }
      await sleep(50);
    }
    return arrived();
  }

  // Under `fault`: writes fail only with the unknown outcome, reads never;
  // every loop of both clients is served again after the announcement; the
  // subscriber holds its channel again.
  async function rideOut(t, fault, prepare = async () => {}) {
    await deployment.waitReady();
    const master = await open('master');
    const replica = await open('replica');
    await prepare(replica);
    const channel = uniqueKey('ride');
    const messages = [];
    let resubscribed = 0;
    await subscribe(master.client, { channels: [channel] }, (message) => messages.push(message.message), {
      onResubscribe: () => { resubscribed += 1; },
    });
    const seen = (payload) => () => messages.includes(payload);
    assert.ok(await publishUntil(channel, 'before', seen('before')));
    const writes = startLoad(master.client);
    const reads = startLoad(replica.client, { readsOnly: true });
    await sleep(200);
    const announcedBefore = switches.length;
    await fault();
    assert.ok(await until(() => switches.length > announcedBefore, 20_000), 'a switch was announced');
    const announced = switches[switches.length - 1];
    const servedAgain = () => [writes, reads].every((load) => load.lastSuccess.every((at) => at > announced));
    assert.ok(await until(servedAgain), 'every loop succeeds after the switch');
    const served = Math.max(...writes.lastSuccess, ...reads.lastSuccess) - announced;
    assert.ok(await publishUntil(channel, 'after', seen('after')), 'the subscription holds its channel again');
    const [w, r] = [await writes.finish(), await reads.finish()];
    assert.deepEqual(w.readFailures, []);
    assert.deepEqual(r.readFailures, []);
    for (const message of w.writeFailures) assert.equal(message, UNKNOWN_OUTCOME);
    assert.ok(resubscribed >= 1, 'onResubscribe was called');
    t.diagnostic(`writes failed ${w.writeFailures.length}, reads failed 0, loops served again ${served} ms ` +
      'after the announcement');
    return { master, replica };
  }

  // Whether a connection on `port` is blocked in `cmd`.
  async function blockedOn(port, cmd) {
    const connection = await RawConnection.open(port);
    try {
      return String(await connection.command('CLIENT', 'LIST')).includes(` cmd=${cmd} `);
    } finally {
      connection.close();
    }
  }
  const configure = async (port, ...args) => {
    const connection = await RawConnection.open(port);
    try {
      await connection.command('CONFIG', 'SET', ...args);
    } finally {
      connection.close();
    }
  };
  // Whether every replica (the demoted master too) replicates from `master`
  // with its link up, within a bound.
  async function replicasFollow(master, tries = 150) {
    const ports = [deployment.masterPort, ...deployment.replicaPorts].filter((port) => port !== master);
    for (let i = 0; i < tries; i += 1) {
      const infos = await Promise.all(ports.map(async (port) => {
        try {
          const connection = await RawConnection.open(port);
          try {
            return String(await connection.command('INFO', 'replication'));
          } finally {
            connection.close();
          }
        } catch {
          return null; // not running
        }
      }));
      const following = (info) => info === null || (info.includes(`master_port:${master}`) && info.includes('master_link_status:up'));
      if (infos.every(following)) return true;
      await sleep(100);
    }
    return false;
  }

  // The node a client's command connection serves from, once its event came.
  async function servingPort(events) {
    const connects = () => events.filter((e) => e.type === 'connect' && e.role === 'command');
    assert.ok(await until(() => connects().length > 0));
    return Number(connects().at(-1).address.split(':').pop());
  }

  test('SENTINEL FAILOVER: every role rides it out and tells it', async (t) => {
    // The replica the replica-role client serves from is the one promoted
    // (the others may not be): its blocking read must leave it for a replica.
    const stream = uniqueKey('replica-stream');
    let promoted;
    let read;
    let others = [];
    const prepare = async (replica) => {
      promoted = await servingPort(replica.events);
      others = deployment.replicaPorts.filter((port) => port !== promoted);
      for (const port of others) await configure(port, 'replica-priority', '0').catch(() => {});
      read = command(replica.client, 'XREAD', 'BLOCK', 0, 'STREAMS', stream, '0-0');
      for (let i = 0; i < 200 && !(await blockedOn(promoted, 'xread')); i += 1) await sleep(25);
    };
    let master;
    let replica;
    try {
      ({ master, replica } = await rideOut(t, () => deployment.failover(), prepare));
    } finally {
      for (const port of others) await configure(port, 'replica-priority', '100').catch(() => {});
    }
    // The sentinels choose among the replicas that can be promoted; on a
    // loaded machine the priorities may not have reached them in time.
    const chosen = await deployment.currentMaster();
    if (chosen === promoted) {
      let moved = false;
      for (let i = 0; i < 200 && !moved; i += 1) {
        moved = !(await blockedOn(promoted, 'xread')) &&
          (await Promise.all(others.map((port) => blockedOn(port, 'xread').catch(() => false)))).some(Boolean);
        if (!moved) await sleep(25);
      }
      assert.ok(moved, 'the blocking read left the promoted replica for another replica');
    } else {
      t.diagnostic(`the sentinels promoted ${chosen}, not ${promoted}: the blocking read's move is not checked this run`);
    }
    // A replica still taking the new master's snapshot would load the entry
    // without waking the read blocked on it: every replica in sync first.
    assert.ok(await replicasFollow(chosen), 'the replicas follow the new master');
    const connection = await RawConnection.open(chosen);
    try {
      await connection.command('XADD', stream, '1-1', 'f', 'v');
    } finally {
      connection.close();
    }
    const got = await Promise.race([read, sleep(10_000).then(() => 'not answered')]);
    assert.deepEqual(Object.keys(got), [stream]);
    const has = (events, type, role) => events.some((e) => e.type === type && (role === undefined || e.role === role));
    // The switch is a topology event; the watch and the subscriber say
    // their connections.
    assert.ok(has(master.events, 'topology'));
    assert.deepEqual(master.events.find((e) => e.type === 'topology'), { type: 'topology', masters: 1 });
    assert.ok(has(master.events, 'connect', 'sentinel'));
    assert.ok(has(master.events, 'connect', 'subscriber'));
    assert.ok(has(master.events, 'disconnect', 'subscriber'), 'the subscriber left the demoted master');
    assert.ok(!has(master.events, 'stop') && !has(replica.events, 'stop'));
  });

  test("a replica-role client rides out a SIGKILL of its replica", async () => {
    await deployment.waitReady();
    const replica = await open('replica');
    const loads = startLoad(replica.client, { readsOnly: true });
    await sleep(100);
    const port = await servingPort(replica.events);
    assert.notEqual(port, await deployment.currentMaster());
    const killedAt = Date.now();
    await deployment.process(port).kill('SIGKILL');
    assert.ok(await until(() => loads.lastSuccess.every((at) => at > killedAt), 20_000),
      'every loop is served again by another replica');
    const state = await loads.finish();
    assert.deepEqual(state.readFailures, []);
    assert.ok(!replica.events.some((e) => e.type === 'stop'));
  });

  test('a master killed: the subscriber tells its loss, a blocking read goes to the new master', async (t) => {
    await deployment.waitReady();
    const old = await deployment.currentMaster();
    const blocked = await open('master');
    const stream = uniqueKey('s');
    const read = command(blocked.client, 'XREAD', 'BLOCK', 0, 'STREAMS', stream, '0-0');
    const { master } = await rideOut(t, () => deployment.process(old).kill('SIGKILL'));
    const lost = master.events.find((e) => e.type === 'disconnect' && e.role === 'subscriber');
    assert.ok(lost, 'the subscriber told its loss');
    assert.equal(lost.address, `127.0.0.1:${old}`);
    for (let i = 0; i < 100; i += 1) {
      const connection = await RawConnection.open(await deployment.currentMaster());
      try {
        await connection.command('XADD', stream, `${i + 1}-1`, 'f', 'v');
      } finally {
        connection.close();
      }
      const done = await Promise.race([read.then(() => true), sleep(50).then(() => false)]);
      if (done) break;
    }
    const got = await read;
    assert.deepEqual(Object.keys(got), [stream]);
  });
});

describe('failovers behind sentinels, with a tuned reconnect policy', () => {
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
