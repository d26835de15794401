'use strict';
// Every key of a 3-master cluster holding 100,000 keys, by SCAN with COUNT
// 1000: Kesta's scan (every master at once), ioredis's scanStream on each
// master (all at once, as its documentation shows) and node-redis's
// cluster scanIterator (masters one after another). Rate in keys per second.

const {expect} = require('../lib/expect');

const PREFIX = 'bench:scan:';
const BATCH = 1000;

// Hash tags each master serves, a few per master, so that each node's keys
// can be written with MSET on its own connection.
async function tagsOf(nodes, perNode) {
  const tags = nodes.map(() => []);
  const ids = await Promise.all(nodes.map(async (node) => String(await node.command('CLUSTER', 'MYID'))));
  const slots = await nodes[0].command('CLUSTER', 'SLOTS');
  const ownerOf = (slot) => {
    const range = slots.find(([from, to]) => slot >= from && slot <= to);
    return ids.indexOf(String(range[2][2]));
  };
  for (let i = 0; tags.some((list) => list.length < perNode) && i < 100000; i += 1) {
    const tag = `t${i}`;
    const owner = ownerOf(Number(await nodes[0].command('CLUSTER', 'KEYSLOT', tag)));
    if (owner >= 0 && tags[owner].length < perNode) tags[owner].push(tag);
  }
  return tags;
}

module.exports = {
  name: 'scan',
  title: 'every key of 100,000 on 3 masters by SCAN COUNT 1000',
  target: 'cluster',
  unit: 'keys',
  counts: {keys: 100000},
  fixed: {count: 1000, tagsPerNode: 16},
  async setup(raw, p, ctx) {
    const tags = await tagsOf(ctx.nodes, p.tagsPerNode);
    const perNode = Math.ceil(p.keys / ctx.nodes.length);
    let written = 0;
    await Promise.all(ctx.nodes.map(async (node, n) => {
      const commands = [];
      for (let i = 0; i < perNode && written < p.keys; i += 1, written += 1) {
        if (i % BATCH === 0) commands.push(['MSET']);
        // MSET takes keys of one slot: one tag for each batch.
        const tag = tags[n][Math.floor(i / BATCH) % tags[n].length];
        commands[commands.length - 1].push(`${PREFIX}{${tag}}:${i}`, 'v');
      }
      await node.pipeline(commands);
    }));
    let total = 0;
    for (const node of ctx.nodes) total += await node.command('DBSIZE');
    expect(total === p.keys, `the cluster holds ${p.keys} keys (found ${total})`);
  },
  async prepare(client, p, deadline) {
    // One walk first: connections to every master, and the code warm.
    const seen = await client.scanAll({match: `${PREFIX}*`, count: p.count}, deadline);
    expect(seen >= p.keys, `a scan yields every key (${seen} of ${p.keys})`);
  },
  async run(client, p, deadline) {
    const seen = await client.scanAll({match: `${PREFIX}*`, count: p.count}, deadline);
    expect(seen >= p.keys, `a scan yields every key (${seen} of ${p.keys})`);
    return seen;
  },
};
