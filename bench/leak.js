'use strict';
// Leak check: a million mixed calls (resolved, rejected and refused at once),
// with RSS and external memory sampled after a full GC at regular points.
// Memory must reach a plateau, and every byte result handed out (a Uint8Array
// over native memory) must be finalized once dropped: a FinalizationRegistry
// counts them, for a bounded sample of results.
//
//   node --expose-gc bench/leak.js [--calls N] [--window W] [--samples S]
//        [--tracked T] [--time-limit SECONDS]
//   REDIS_HOST/REDIS_PORT use that server instead of starting one.
//
// Prints one JSON line with the figures; exits 1 when memory keeps growing or
// results are never freed.

const path = require('node:path');
const { startServer } = require('./lib/server');

const { conn, Server } = require(path.join(__dirname, '..', 'index.js'));

function flags(argv) {
  const out = { calls: 1_000_000, window: 256, samples: 20, tracked: 100_000, 'time-limit': 900 };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in out) || argv[i + 1] === undefined) {
      process.stderr.write(`usage: node --expose-gc bench/leak.js [--calls N] [--window W] [--samples S] [--tracked T] [--time-limit S]\n`);
      process.exit(2);
    }
    out[name] = Number(argv[i + 1]);
  }
  return out;
}

const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function fullGc(rounds = 4) {
  for (let i = 0; i < rounds; i += 1) {
    globalThis.gc();
    // Finalizers and the add-on's release of native memory run between turns.
    await sleep(5);
  }
}

function memory() {
  const m = process.memoryUsage();
  return { rss: m.rss, external: m.external, arrayBuffers: m.arrayBuffers, heapUsed: m.heapUsed };
}

async function main() {
  if (typeof globalThis.gc !== 'function') {
    process.stderr.write('run with node --expose-gc bench/leak.js\n');
    process.exit(2);
  }
  const options = flags(process.argv.slice(2));
  const deadline = Date.now() + options['time-limit'] * 1000;
  const server = await startServer((line) => process.stderr.write(`${line}\n`));
  const client = await conn(Server.hostPort(server.host, server.port));
  try {
    const value = Buffer.alloc(4096, 0x61);
    await client.set('bench:leak:bytes', value);
    await client.hmset('bench:leak:hash', [['a', 'x'.repeat(100)], ['b', Buffer.alloc(100, 1)]]);
    await client.zadd('bench:leak:zset', Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`m${i}`, i])));
    await client.sadd('bench:leak:set', Array.from({ length: 20 }, (_, i) => `s${i}`));

    let finalized = 0;
    let tracked = 0;
    const registry = new FinalizationRegistry(() => {
      finalized += 1;
    });
    const track = (result) => {
      if (tracked < options.tracked && result instanceof Uint8Array) {
        registry.register(result, null);
        tracked += 1;
      }
    };

    const counts = { resolved: 0, rejected: 0, thrown: 0 };
    const one = (i) => {
      try {
        switch (i % 10) {
          case 0: return client.getB('bench:leak:bytes').then(track);
          case 1: return client.get('bench:leak:bytes');
          case 2: return client.set(`bench:leak:k${i % 1000}`, value.subarray(0, 64));
          case 3: return client.hmgetB('bench:leak:hash', ['a', 'b', 'none']).then((list) => list.forEach(track));
          case 4: return client.smembers('bench:leak:set').then((list) => list.forEach(track));
          case 5: return client.zrangebyscoreWithscore('bench:leak:zset', { min: 0, max: 20 });
          case 6: return client.exist(['bench:leak:bytes', 'bench:leak:none']);
          case 7: return client.hget('bench:leak:bytes', 'f'); // WRONGTYPE: rejects
          case 8: return client.get(null); // throws at once
          default: return client.getB('bench:leak:none');
        }
      } catch {
        counts.thrown += 1;
        return undefined;
      }
    };

    const samples = [];
    await fullGc();
    const baseline = memory();
    const every = Math.max(1, Math.floor(options.calls / options.samples));
    const started = Date.now();
    let issued = 0;
    let nextSample = every;
    while (issued < options.calls && Date.now() < deadline) {
      const goal = Math.min(nextSample, options.calls);
      const window = [];
      // `window` calls in flight, each lane issuing the next when its last settles.
      for (let lane = 0; lane < options.window; lane += 1) {
        window.push((async () => {
          while (issued < goal && Date.now() < deadline) {
            const promise = one(issued);
            issued += 1;
            if (promise) {
              await promise.then(
                () => {
                  counts.resolved += 1;
                },
                () => {
                  counts.rejected += 1;
                },
              );
            }
          }
        })());
      }
      await Promise.all(window);
      await fullGc();
      samples.push({ calls: issued, ...memory() });
      nextSample += every;
    }
    const seconds = (Date.now() - started) / 1000;

    // Every tracked result has been dropped: let them all be collected.
    for (let round = 0; round < 200 && finalized < tracked; round += 1) await fullGc(1);
    const end = memory();

    // Plateau: from the first quarter on, RSS and external memory stay within
    // a band instead of rising with the call count.
    const quarter = samples[Math.floor(samples.length / 4)] || samples[0];
    const last = samples[samples.length - 1];
    const rssGrowth = last.rss - quarter.rss;
    const externalGrowth = last.external - quarter.external;
    const plateau = rssGrowth < 32 * MiB && externalGrowth < 4 * MiB;
    const allFreed = finalized === tracked;
    const report = {
      calls: issued,
      seconds,
      ...counts,
      tracked,
      finalized,
      baselineMiB: { rss: baseline.rss / MiB, external: baseline.external / MiB },
      quarterMiB: { rss: quarter.rss / MiB, external: quarter.external / MiB },
      lastMiB: { rss: last.rss / MiB, external: last.external / MiB, arrayBuffers: last.arrayBuffers / MiB },
      endMiB: { rss: end.rss / MiB, external: end.external / MiB, arrayBuffers: end.arrayBuffers / MiB },
      rssGrowthMiB: rssGrowth / MiB,
      externalGrowthMiB: externalGrowth / MiB,
      rssMiBBySample: samples.map((s) => Math.round(s.rss / MiB)),
      plateau,
      allFreed,
    };
    process.stdout.write(`${JSON.stringify(report)}\n`);
    process.exitCode = plateau && allFreed && issued === options.calls ? 0 : 1;
  } finally {
    await client.quit().catch(() => {});
    await server.stop();
  }
}

main().catch((error) => {
  process.stderr.write(`leak: ${error.stack || error}\n`);
  process.exit(1);
});
