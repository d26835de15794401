'use strict';
// GETs of 1,000 hot keys through each client's client-side cache (Kesta's
// `cache`, node-redis's `clientSideCache` under RESP3; ioredis has none and
// reads from the server): 20,000 awaited one at a time, then a run with 256
// in flight while a second connection rewrites some of the keys. Counted
// beside the rate: the hit ratio, and stale reads (a read started more than
// 10 ms after another client's write resolved that returns an older value).

const {serially, windowed, checkDeadline} = require('../lib/window');
const {expect} = require('../lib/expect');
const {RawRedis} = require('../lib/raw-redis');

const KEYS = 1000;
const REWRITTEN = 100;  // the first keys are the ones rewritten
const STALE_AFTER_MS = 10;
const key = (i) => `bench:cached:${i}`;
// "<key index>:<version>" padded to 32 bytes.
const valueOf = (i, version) => `${i}:${version}:`.padEnd(32, 'v');

module.exports = {
  name: 'cached-get',
  title: 'GET of 1,000 hot keys through a client-side cache, some rewritten meanwhile',
  unit: 'ops',
  cache: true,
  counts: {serial: 20000, ops: 300000},
  fixed: {inflight: 256, writeEveryMs: 1, yieldEvery: 16},
  async setup(raw) {
    await raw.pipeline(Array.from({length: KEYS}, (_, i) => ['SET', key(i), valueOf(i, 0)]));
  },
  async prepare(client, p, deadline) {
    expect((await client.get(key(1))) === valueOf(1, 0), 'GET returns the stored string');
    this.writer = await RawRedis.connect(client.target.host, client.target.port);
    // Every write that resolved: by key, [version, when] in order.
    this.acked = Array.from({length: REWRITTEN}, () => [[0, 0]]);
    this.version = 0;
    this.stale = 0;
    this.reads = 0;
    await serially(KEYS, (i) => client.get(key(i)), deadline);
    this.before = client.cacheStats ? client.cacheStats() : null;
  },
  // The version a read started at `started` must see at least.
  floorOf(i, started) {
    const acked = this.acked[i];
    for (let at = acked.length - 1; at >= 0; at--) {
      if (acked[at][1] <= started - STALE_AFTER_MS) return acked[at][0];
    }
    return 0;
  },
  async checkedGet(client, i) {
    const started = performance.now();
    const value = await client.get(key(i));
    this.reads += 1;
    if (i < REWRITTEN) {
      const version = Number(String(value).split(':')[1]);
      if (version < this.floorOf(i, started)) this.stale += 1;
    }
  },
  async run(client, p, deadline) {
    const serialStart = performance.now();
    await serially(p.serial, (n) => this.checkedGet(client, n % KEYS), deadline);
    this.serialSeconds = (performance.now() - serialStart) / 1000;
    let writing = true;
    const writes = (async () => {
      let n = 0;
      while (writing) {
        checkDeadline(deadline);
        const i = (n * 37) % REWRITTEN;
        const version = ++this.version;
        await this.writer.command('SET', key(i), valueOf(i, version));
        this.acked[i].push([version, performance.now()]);
        n += 1;
        await new Promise((resolve) => setTimeout(resolve, p.writeEveryMs));
      }
    })();
    const concurrentStart = performance.now();
    // A spread over the hot keys that is not in step with the writer. Hits
    // settle without the event loop turning, so every so often a read waits
    // for a turn, as a server between requests does: the writer and the
    // invalidations get theirs.
    await windowed(p.ops, p.inflight, async (n) => {
      if (n % p.yieldEvery === 0) await new Promise((resolve) => setImmediate(resolve));
      await this.checkedGet(client, (n * 7919) % KEYS);
    }, deadline);
    this.concurrentSeconds = (performance.now() - concurrentStart) / 1000;
    writing = false;
    await writes;
    this.writer.close();
    this.after = client.cacheStats ? client.cacheStats() : null;
    return p.serial + p.ops;
  },
  extra(p) {
    const hits = this.after ? this.after.hits - this.before.hits : null;
    const misses = this.after ? this.after.misses - this.before.misses : null;
    return {
      serialRate: p.serial / this.serialSeconds,
      concurrentRate: p.ops / this.concurrentSeconds,
      hitRatio: hits === null ? null : hits / (hits + misses),
      staleReads: this.stale,
      writes: this.version,
    };
  },
};
