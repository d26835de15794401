'use strict';
// Every command of the server's own table in the groups that act on the
// connection or the server (connection, server, replication), each sent
// between two GETs: either command refuses it before sending, or both GETs
// read their own keys. A command that goes without a reply, or answers more
// than once, would hand the second GET a reply that is not its own.

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');

const env = require('../helpers/env');
const { command } = require('../../../extra.js');

const GROUPS = new Set(['connection', 'server', 'replication']);

// Not sent: they would harm the server the other test files share.
const HARMFUL = {
  shutdown: 'stops the server',
  debug: 'can crash, reload or stall the server',
  flushall: 'empties every database',
  flushdb: 'empties the database',
  failover: 'hands the server over to a replica',
  replicaof: 'makes the server a replica',
  slaveof: 'makes the server a replica',
  'config|set': 'changes the server',
  'config|rewrite': 'writes the configuration file',
  'config|resetstat': 'resets the counters other tests read',
  'acl|setuser': 'changes the users',
  'acl|deluser': 'changes the users',
  'acl|load': 'replaces the users from a file',
  'acl|save': 'writes the users to a file',
  save: 'writes to disk',
  bgsave: 'forks and writes to disk',
  bgrewriteaof: 'forks and writes to disk',
  'client|kill': "ends other tests' connections",
  'client|pause': "pauses other tests' connections",
  'client|unpause': "ends another test's pause",
  swapdb: "swaps other tests' databases",
  module: 'loads code into the server',
  'module|load': 'loads code into the server',
  'module|loadex': 'loads code into the server',
  'module|unload': 'unloads code from the server',
};

// Arguments that reach the case at hand; a command not named here is sent
// bare (most then answer with an arity error, which is a reply too).
const ARGUMENTS = {
  replconf: [[], ['ACK', '0'], ['GETACK', '*']],
  'client|reply': [['OFF'], ['SKIP'], ['ON']],
  'client|tracking': [['ON']],
  'client|caching': [['YES']],
  'client|setname': [['kesta-sweep']],
  hello: [[], ['3']],
  psync: [['?', '-1']],
  echo: [['x']],
};

// Beyond the three groups: commands known to change the connection's mode.
const EXTRA = [['SCRIPT', 'DEBUG', 'YES'], ['ASKING']];

// [label, words] for every command and subcommand of the groups.
function callsOf(docs) {
  const calls = [];
  const add = (name) => {
    if (HARMFUL[name]) return;
    const words = name.split('|').map((word) => word.toUpperCase());
    for (const args of ARGUMENTS[name] || [[]]) calls.push([[...words, ...args].join(' '), [...words, ...args]]);
  };
  for (const [name, doc] of Object.entries(docs)) {
    if (!GROUPS.has(doc.group)) continue;
    add(name);
    for (const sub of Object.keys(doc.subcommands || {})) add(sub);
  }
  for (const words of EXTRA) calls.push([words.join(' '), words]);
  return calls;
}

describe('the server\'s own commands and the shared connection', env.needsServer, () => {
  let admin;
  before(async () => {
    admin = await env.addon.conn(env.standalone(), undefined, undefined, undefined, 3);
  });
  after(() => admin.quit());

  test('each is refused, or the GETs around it read their own keys', { timeout: 60_000 }, async () => {
    const calls = callsOf(await command(admin, 'COMMAND', 'DOCS'));
    assert.ok(calls.length > 50, `only ${calls.length} commands in the table's groups`);
    const [a, b] = [env.uniqueKey('sweep-a'), env.uniqueKey('sweep-b')];
    await command(admin, 'SET', a, 'value-a');
    await command(admin, 'SET', b, 'value-b');
    const open = () => env.addon.conn(env.standalone(), undefined, undefined, undefined, 3, { commandTimeout: 1000 });
    let client = await open();
    const refused = [];
    const broken = [];
    for (const [label, words] of calls) {
      const first = command(client, 'GET', a).catch((e) => e);
      let sent;
      try {
        sent = command(client, ...words).catch((e) => e);
      } catch (e) {
        assert.equal(e.code, 'InvalidArg', label);
        assert.match(e.message, / is refused: /, label);
        refused.push(label);
        assert.equal(await first, 'value-a', label);
        continue;
      }
      const around = await Promise.all([first, sent, command(client, 'GET', b).catch((e) => e)]);
      if (around[0] !== 'value-a' || around[2] !== 'value-b') {
        broken.push(`${label}: ${around.map((r) => (r instanceof Error ? r.message : JSON.stringify(r))).join(' | ')}`);
        // The connection is out of step now: the next command gets a new one.
        await client.quit().catch(() => {});
        client = await open();
      }
    }
    await client.quit();
    await command(admin, 'DEL', a, b);
    assert.deepEqual(broken, []);
    for (const name of ['REPLCONF ACK 0', 'REPLCONF GETACK *', 'CLIENT REPLY OFF', 'MONITOR', 'SYNC', 'PSYNC ? -1', 'SCRIPT DEBUG YES']) {
      assert.ok(refused.includes(name), `${name} was sent`);
    }
  });
});
