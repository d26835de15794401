'use strict';
// keyPrefix: every key of every call gets the prefix on the wire (MONITOR
// shows it), exactly the arguments that are keys, found by the typed
// methods' parameters and by the server's command table; channels and
// replies are left alone; in a cluster the slot is the prefixed key's.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { Monitor } = require('../helpers/monitor');
const { rawCommand } = require('../helpers/resp');
const { command, transaction, connect, scan, scanB } = require('../../../extra.js');

const P = 'app:';

// The command MONITOR shows whose words include `a` and `b`, or null when
// none came within a bound (a key sent without its prefix never matches).
function seenWith(monitor, name, a, b) {
  const found = monitor.next((args) => args[0].toUpperCase() === name && args.includes(a) && args.includes(b));
  let timer;
  const none = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), 2000);
  });
  return Promise.race([found, none]).finally(() => clearTimeout(timer));
}

// [label, the call with fresh keys a, b, c, the words MONITOR must show]
const cases = [
  ['typed set', (c, [a]) => c.set(a, 'v'), ([a]) => ['SET', P + a, 'v']],
  ['typed del of several keys', (c, [a, b]) => c.del([a, b]), ([a, b]) => ['DEL', P + a, P + b]],
  ['typed hmget', (c, [a]) => c.hmget(a, ['f', 'g']), ([a]) => ['HMGET', P + a, 'f', 'g']],
  ['typed xaddLi', (c, [a]) => c.xaddLi(a, [[['f', 'v']]]), ([a]) => ['XADD', P + a, '*', 'f', 'v']],
  ['MSET', (c, [a, b]) => command(c, 'MSET', a, '1', b, '2'), ([a, b]) => ['MSET', P + a, '1', P + b, '2']],
  ['ZUNIONSTORE dest 2 a b', (c, [a, b, d]) => command(c, 'ZUNIONSTORE', d, 2, a, b),
    ([a, b, d]) => ['ZUNIONSTORE', P + d, '2', P + a, P + b]],
  ['XREAD STREAMS a b 0 0', (c, [a, b]) => command(c, 'XREAD', 'STREAMS', a, b, '0', '0'),
    ([a, b]) => ['XREAD', 'STREAMS', P + a, P + b, '0', '0']],
  ['EVAL with numkeys', (c, [a, b]) => command(c, 'EVAL', 'return 1', 2, a, b, a),
    ([a, b]) => ['EVAL', 'return 1', '2', P + a, P + b, a]],
  ['SORT with BY, GET and STORE', (c, [a, b, d]) => command(c, 'SORT', a, 'BY', `${b}_*`, 'GET', '#', 'GET', `${b}->f`, 'STORE', d),
    ([a, b, d]) => ['SORT', P + a, 'BY', `${P}${b}_*`, 'GET', '#', 'GET', `${P}${b}->f`, 'STORE', P + d]],
  ['a container subcommand', (c, [a]) => command(c, 'OBJECT', 'ENCODING', a), ([a]) => ['OBJECT', 'ENCODING', P + a]],
  ['a transaction', (c, [a]) => transaction(c, [['SET', a, 'v'], ['INCR', a]]), ([a]) => ['SET', P + a, 'v']],
  ['a blocking command', (c, [a]) => command(c, 'BLPOP', a, '0.01'), ([a]) => ['BLPOP', P + a, '0.01']],
  ['a channel keeps its name', (c, [a]) => command(c, 'PUBLISH', a, 'm'), ([a]) => ['PUBLISH', a, 'm']],
];

describe('keyPrefix on one server', env.needsServer, () => {
  let client;
  let monitor;
  before(async () => {
    client = await env.addon.conn(env.standalone(), undefined, undefined, undefined, undefined, { keyPrefix: P });
    monitor = await Monitor.open(env.port);
  });
  after(async () => {
    monitor.close();
    await client.quit();
  });

  test('the keys the call names, and nothing else, get the prefix', async () => {
    for (const [label, call, wire] of cases) {
      const keys = ['a', 'b', 'd'].map((name) => env.uniqueKey(`${label.replace(/\W+/g, '-')}-${name}`));
      await call(client, keys).catch(() => {});
      const expected = wire(keys);
      const seen = await seenWith(monitor, expected[0], expected[1], expected[2]);
      assert.deepEqual(seen, expected, label);
    }
  });

  test('replies are not rewritten; a read finds what was written under the prefix', async () => {
    const k = env.uniqueKey('reply');
    await client.set(k, 'v');
    assert.deepEqual(await command(client, 'KEYS', `${P}${k}`), [`${P}${k}`]);
    assert.equal(await command(client, 'GET', k), 'v');
    assert.equal(await client.get(k), 'v');
  });

  test('scan yields the own keys of the client, the prefix taken off, match and all', async () => {
    const tag = env.uniqueKey('scan');
    const mine = Array.from({ length: 30 }, (_, i) => `${tag}:${i}`);
    for (const k of mine) await client.set(k, 'v');
    const plain = await env.addon.conn(env.standalone());
    await plain.set(`${tag}:outside`, 'v');
    const seen = new Set();
    for await (const k of scan(client, { match: `${tag}:*`, count: 7 })) seen.add(k);
    assert.deepEqual([...seen].sort(), [...mine].sort());
    const bytes = [];
    for await (const k of scanB(client, { match: `${tag}:1*` })) bytes.push(Buffer.from(k).toString());
    assert.deepEqual(bytes.sort(), mine.filter((k) => k.startsWith(`${tag}:1`)).sort());
    // A prefix with glob characters matches only itself.
    const odd = await env.addon.conn(env.standalone(), undefined, undefined, undefined, undefined, { keyPrefix: 'a*[' });
    await plain.set(`ab[${tag}`, 'v');
    await odd.set(tag, 'v');
    const found = [];
    for await (const k of scan(odd, { match: `${tag}*` })) found.push(k);
    assert.deepEqual(found, [tag]);
    await odd.quit();
    await plain.quit();
  });

  test('connect takes it as ?keyPrefix=', async () => {
    const c = await connect(`redis://127.0.0.1:${env.port}?keyPrefix=url%3A`);
    const k = env.uniqueKey('url');
    await c.set(k, 'v');
    const plain = await env.addon.conn(env.standalone());
    assert.equal(await plain.get(`url:${k}`), 'v');
    await plain.quit();
    await c.quit();
  });

  test('without COMMAND INFO a generic call is refused, never sent unprefixed', async () => {
    const admin = await env.addon.conn(env.standalone());
    const user = `kesta-noinfo-${process.pid}`;
    const secret = 'pw-noinfo';
    await command(admin, 'ACL', 'SETUSER', user, 'on', `>${secret}`, '~*', '&*', '+@all', '-command');
    try {
      const c = await env.addon.conn(env.standalone(), user, secret, undefined, undefined, { keyPrefix: P });
      const k = env.uniqueKey('noinfo');
      await assert.rejects(command(c, 'SET', k, 'v'), /\+command\|info/);
      assert.equal(await admin.get(k), null);
      // The typed methods know their keys themselves.
      await c.set(k, 'typed');
      assert.equal(await admin.get(`${P}${k}`), 'typed');
      await c.quit();
    } finally {
      await command(admin, 'ACL', 'DELUSER', user);
      await admin.quit();
    }
  });

  test('an option that is not a string is refused', async () => {
    await assert.rejects(
      async () => env.addon.conn(env.standalone(), undefined, undefined, undefined, undefined, { keyPrefix: 7 }),
      (error) => error.code !== undefined && /keyPrefix/.test(error.message),
    );
  });
});

describe('keyPrefix on a cluster', env.needsCluster, () => {
  test('every call goes to the master of its prefixed key', async () => {
    const nodes = env.clusterPorts.map((port) => [env.host, port]);
    const client = await env.addon.conn(env.addon.Server.cluster(nodes), undefined, undefined, undefined, undefined, { keyPrefix: P });
    try {
      for (let i = 0; i < 20; i += 1) {
        const k = env.uniqueKey(`cluster${i}`);
        if (i % 2 === 0) await client.set(k, 'typed');
        else await command(client, 'SET', k, 'typed');
        const slot = await rawCommand(env.clusterPorts[0], 'CLUSTER', 'KEYSLOT', `${P}${k}`);
        const slots = await rawCommand(env.clusterPorts[0], 'CLUSTER', 'SLOTS');
        const owner = Number(slots.find(([from, to]) => slot >= from && slot <= to)[2][1]);
        assert.equal(String(await rawCommand(owner, 'GET', `${P}${k}`)), 'typed', `key ${i}`);
      }
      const tag = `{${env.uniqueKey('tx')}}`;
      assert.deepEqual(await transaction(client, [['SET', `${tag}a`, '1'], ['INCR', `${tag}a`]]), ['OK', 2]);
    } finally {
      await client.quit();
    }
  });
});
