'use strict';
// The time limits, reconnection policy, keepalive, idle PING and client name
// of conn's options, on a server of this file's own (it is paused, stopped
// and killed here).

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const net = require('node:net');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { RawConnection, rawCommand } = require('../helpers/resp');
const { startStandalone, freePort } = require('../../support/servers');
const { subscribe } = require('../../../extra.js');

const { conn, Server } = env.addon;
const { uniqueKey, eventually } = env;

const TIMED_OUT = 'Timeout Error: Command timed out.';
const MAX_ATTEMPTS = 'Canceled: Max reconnection attempts reached.';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A function that keeps the server busy for args[1] turns of a loop (time
// inside a script may stand still, so it counts), then returns args[2].
const SLOW_LIBRARY = `#!lua name=kestaslow
redis.register_function('kesta_slow', function(keys, args)
  local n = 0
  for i = 1, tonumber(args[1]) do n = n + i % 7 end
  return args[2]
end)`;
// Some hundreds of milliseconds: well past the 100 ms limit used with it.
const SLOW_TURNS = '40000000';

// CLIENT LIST as one object per connection.
async function clients(port) {
  const text = (await rawCommand(port, 'CLIENT', 'LIST')).toString();
  return text.trim().split('\n').map((line) => Object.fromEntries(
    line.trim().split(' ').map((field) => field.split(/=(.*)/s).slice(0, 2))));
}

describe('connection options', { timeout: 120_000 }, () => {
  let server;
  const at = () => Server.hostPort('127.0.0.1', server.port);
  const connect = (options, protocol) => conn(at(), undefined, undefined, undefined, protocol, options);

  before(async () => {
    server = await startStandalone();
  });
  after(async () => {
    await server?.stop();
  });

  test('a command past commandTimeout rejects; its late reply goes to no other call', async () => {
    const client = await connect({ commandTimeout: 150 });
    const admin = await RawConnection.open(server.port);
    try {
      const keys = Array.from({ length: 20 }, (_, i) => uniqueKey(`late${i}`));
      await Promise.all(keys.map((key) => client.set(key, key)));
      assert.equal(String(await admin.command('CLIENT', 'PAUSE', '600', 'ALL')), 'OK');
      const paused = keys.map((key) => client.get(key));
      for (const call of paused) await assert.rejects(call, { code: 'GenericFailure', message: TIMED_OUT });
      // Once the pause is over every late reply arrives and is dropped.
      await sleep(700);
      const again = await Promise.all(keys.map((key) => client.get(key)));
      assert.deepEqual(again, keys);
    } finally {
      admin.close();
      await client.quit();
    }
  });

  test('a slow function times out; the calls after it get their own replies', async (t) => {
    const client = await connect({ commandTimeout: 100 });
    t.after(() => client.quit().catch(() => {}));
    assert.equal(await client.fnload(SLOW_LIBRARY), 'kestaslow');
    await assert.rejects(client.fstr('kesta_slow', [], [SLOW_TURNS, 'slow']), { message: TIMED_OUT });
    const keys = Array.from({ length: 10 }, (_, i) => uniqueKey(`after${i}`));
    // Written while the function still runs: they wait behind it.
    const writes = await Promise.all(keys.map((key) => client.set(key, `${key}!`).catch((error) => error)));
    for (const write of writes) assert.ok(write === undefined || write.message === TIMED_OUT, String(write));
    // Another connection is answered once the function is over.
    await rawCommand(server.port, 'PING');
    assert.deepEqual(await Promise.all(keys.map((key) => client.get(key))), keys.map((key) => `${key}!`));
    assert.equal(await client.fstr('kesta_slow', [], ['0', 'quick']), 'quick');
  });

  test('a blocking read waits its block time, or for good with a block of 0', async () => {
    const client = await connect({ commandTimeout: 100 });
    const writer = await connect();
    const key = uniqueKey('block');
    assert.deepEqual(await client.xnext('g', 'c', 1, null, false, key), []);
    assert.deepEqual(await client.xnext('g', 'c', 1, 300, false, key), []);
    const forever = client.xnext('g', 'c', 1, 0, false, key);
    let settled = false;
    forever.then(() => { settled = true; }, () => { settled = true; });
    await sleep(400);
    assert.equal(settled, false);
    await writer.xadd(key, [['f', 'v']]);
    const read = await forever;
    assert.equal(read.length, 1);
    await client.quit();
    await writer.quit();
  });

  test('connectTimeout ends a connection that a listener accepts and never answers', async () => {
    const sockets = new Set();
    const silent = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('error', () => {});
    });
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    try {
      const started = Date.now();
      await assert.rejects(
        conn(Server.hostPort('127.0.0.1', silent.address().port), undefined, undefined, undefined, 3,
          { connectTimeout: 300 }),
        { code: 'GenericFailure', message: /^IO Error: Os \{ code: \d+, kind: TimedOut, / },
      );
      assert.ok(Date.now() - started < 5_000);
    } finally {
      for (const socket of sockets) socket.destroy();
      silent.close();
    }
  });

  test('the name is set on the connection under RESP2 and RESP3, with a login too', env.needsAcl, async () => {
    for (const protocol of [2, 3]) {
      for (const login of [false, true]) {
        const name = `kesta-opt-${protocol}-${login}-${process.pid}`;
        const port = login ? env.port : server.port;
        const client = await conn(Server.hostPort('127.0.0.1', port), login ? env.user : undefined,
          login ? env.password : undefined, undefined, protocol, { name });
        const mine = (await clients(port)).filter((entry) => entry.name === name);
        assert.equal(mine.length, 1);
        assert.equal(mine[0].resp, String(protocol));
        assert.equal(mine[0].user, login ? env.user : 'default');
        await client.quit();
      }
    }
  });

  test('keepAlive: 30 s by default with options, as given, off with false or no options', async (t) => {
    if (spawnSync('ss', ['-V']).status !== 0) return t.skip('ss is not installed');
    // The kernel's keepalive timer, in seconds, of the socket the server
    // sees at `addr` (0 without one).
    const timer = (addr) => {
      const out = spawnSync('ss', ['-tnoH', 'state', 'established', 'src', addr], { encoding: 'utf8' }).stdout;
      const m = /timer:\(keepalive,(\d+)(min|sec)/.exec(out);
      return m ? Number(m[1]) * (m[2] === 'min' ? 60 : 1) : 0;
    };
    const cases = [[undefined, 0], [{}, 30], [{ keepAlive: 20_000 }, 20], [{ keepAlive: false }, 0]];
    for (const [index, [options, seconds]] of cases.entries()) {
      const name = `kesta-keepalive-${index}-${process.pid}`;
      const client = options ? await connect({ ...options, name }) : await connect();
      try {
        // The client without options has no name: it is the connection of no other name here.
        const mine = (await clients(server.port)).filter((entry) =>
          (options ? entry.name === name : entry.name === '' && entry.cmd !== 'client|list'));
        assert.equal(mine.length, 1, JSON.stringify(mine));
        const seen = timer(mine[0].addr);
        if (seconds === 0) assert.equal(seen, 0);
        else assert.ok(seen > seconds - 3 && seen <= seconds, `${JSON.stringify(options)}: ${seen}`);
      } finally {
        await client.quit();
      }
    }
  });

  test('an idle connection is PINGed, and one whose PING goes unanswered is replaced', async () => {
    const name = `kesta-ping-${process.pid}`;
    const client = await connect({ name, pingInterval: 100, commandTimeout: 300, reconnect: { attempts: Infinity } });
    const entry = async () => (await clients(server.port)).find((e) => e.name === name);
    assert.ok(await eventually(async () => (await entry())?.cmd === 'ping'));
    const before = (await entry()).id;
    // A stopped server keeps its sockets open but answers nothing.
    process.kill(server.pid, 'SIGSTOP');
    await sleep(1_000);
    process.kill(server.pid, 'SIGCONT');
    assert.ok(await eventually(async () => {
      const now = await entry();
      return now !== undefined && now.id !== before;
    }));
    const key = uniqueKey('pinged');
    await client.set(key, 'v');
    assert.equal(await client.get(key), 'v');
    await client.quit();
  });

  test('a subscriber whose PING goes unanswered is dropped, told so, and subscribes again', async () => {
    const events = [];
    const client = await connect({
      pingInterval: 100,
      commandTimeout: 300,
      reconnect: { attempts: Infinity },
      onEvent: (event) => events.push(event),
    });
    const channel = uniqueKey('pinged-sub');
    const messages = [];
    let resubscribed = 0;
    const subscription = await subscribe(client, { channels: [channel] }, (message) => messages.push(message), {
      onResubscribe: () => (resubscribed += 1),
    });
    process.kill(server.pid, 'SIGSTOP');
    await sleep(1_000);
    process.kill(server.pid, 'SIGCONT');
    assert.ok(await eventually(() => resubscribed === 1));
    const lost = events.find((event) => event.role === 'subscriber' && event.type === 'disconnect');
    assert.ok(lost, JSON.stringify(events));
    assert.match(lost.error.message, /No reply to PING/);
    const again = events.filter((event) => event.role === 'subscriber' && event.type === 'reconnecting');
    assert.equal(again[0]?.attempt, 1);
    assert.ok(events.filter((event) => event.role === 'subscriber' && event.type === 'connect').length >= 2);
    await rawCommand(server.port, 'PUBLISH', channel, 'after');
    assert.ok(await eventually(() => messages.length === 1));
    assert.equal(messages[0].message, 'after');
    await subscription.close();
    await client.quit();
  });

  test('reconnect { attempts: Infinity } rides out a server down for 10 s', async () => {
    const client = await connect({ reconnect: { attempts: Infinity, minDelay: 10, maxDelay: 500 } });
    const key = uniqueKey('outage');
    await client.set(key, 'before');
    await server.kill('SIGKILL');
    const started = Date.now();
    // Calls made while the server is down wait for it.
    const during = [client.set(key, 'during'), client.get(`${key}:none`)];
    await sleep(10_000);
    await server.restart();
    assert.deepEqual(await Promise.all(during), [undefined, null]);
    assert.ok(Date.now() - started >= 10_000);
    assert.equal(await client.get(key), 'during');
    await client.quit();
  });

  test('reconnect: false stops at the first loss, as attempts: 0 does', async () => {
    for (const reconnect of [false, { attempts: 0 }]) {
      const client = await connect({ reconnect });
      await client.set(uniqueKey('once'), 'v');
      await server.kill('SIGKILL');
      const pending = client.get(uniqueKey('lost'));
      await assert.rejects(pending, (error) => error.code === 'GenericFailure');
      await assert.rejects(client.get(uniqueKey('after')), { message: MAX_ATTEMPTS });
      await server.restart();
    }
  });
});
