'use strict';
// Batches of XADD entries, each batch sent as one pipelined batch.

const {serially} = require('../lib/window');
const {expect} = require('../lib/expect');

const KEY = 'bench:stream';

module.exports = {
  name: 'stream',
  title: 'XADD in batches of 500 entries, one pipelined batch each',
  unit: 'entries',
  counts: {batches: 200, ceilingRequests: 200000},
  fixed: {warmupBatches: 4, entriesPerBatch: 500},
  ceiling: (p) => [{requests: p.ceilingRequests, args: ['-c', '1', '-P', String(p.entriesPerBatch), 'XADD', KEY, '*', 'f', 'v']}],
  async setup() {},
  async prepare(client, p, deadline) {
    this.entries = Array.from({length: p.entriesPerBatch}, () => [['f', 'v']]);
    await serially(p.warmupBatches, () => client.xaddBatch(KEY, this.entries), deadline);
  },
  async run(client, p, deadline) {
    await serially(p.batches, () => client.xaddBatch(KEY, this.entries), deadline);
    return p.batches * p.entriesPerBatch;
  },
  async verify(raw, p) {
    const expected = (p.batches + p.warmupBatches) * p.entriesPerBatch;
    const length = await raw.command('XLEN', KEY);
    expect(length === expected, `the stream holds ${expected} entries (found ${length})`);
  },
};
