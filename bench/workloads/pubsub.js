'use strict';
// A subscriber under a publisher in another process whose offered rate steps
// up: the highest rate received in full without falling behind, the
// publish-to-listener latency at the lowest step, CPU per message.

const path = require('node:path');
const {spawn} = require('node:child_process');

const PUBLISHER = path.join(__dirname, '..', 'lib', 'publisher.js');
const CHANNEL = 'bench:pubsub';
// A step is kept up with when (nearly) every message arrived and its p99
// latency stayed under this: a listener falling behind sees it grow.
const BEHIND_MS = 100;

let outcome = null;

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null;
}

module.exports = {
  name: 'pubsub',
  title: 'subscriber of 100-byte messages at offered rates that step up (messages/s sustained)',
  unit: 'msgs',
  counts: {},
  fixed: {stepMs: 1000, rates: [20000, 50000, 100000, 200000, 300000, 400000, 500000, 600000, 800000, 1000000], drainMs: 3000},
  async setup() {},
  // The subscription and the publisher's process are made before the timed
  // phase: starting a process holds the event loop for a while.
  async prepare(client, p) {
    if (typeof client.subscribe !== 'function') throw new Error('this client shape cannot subscribe');
    const received = p.rates.map(() => 0);
    const latencies = p.rates.map(() => []);
    const tally = {received, latencies, total: 0};
    tally.unsubscribe = await client.subscribe(CHANNEL, (message) => {
      tally.total += 1;
      const text = typeof message === 'string' ? message : Buffer.from(message).toString('latin1');
      const colon = text.indexOf(':');
      const step = Number(text.slice(0, colon));
      received[step] += 1;
      if ((tally.total & 15) === 0) {
        const sentAt = Number(text.slice(colon + 1, text.indexOf(':', colon + 1)));
        latencies[step].push((Number(process.hrtime.bigint()) - sentAt) / 1e6);
      }
    });
    const target = client.target;
    tally.publisher = spawn(process.execPath,
        [PUBLISHER, target.host, String(target.port), CHANNEL, String(p.stepMs), p.rates.join(',')],
        {stdio: ['pipe', 'pipe', 'inherit']});
    tally.out = '';
    tally.publisher.stdout.on('data', (chunk) => {
      tally.out += chunk;
    });
    tally.exited = new Promise((resolve) => tally.publisher.on('exit', resolve));
    outcome = {tally};
  },
  async run(client, p, deadline) {
    const {tally} = outcome;
    const {received, latencies, publisher} = tally;
    publisher.stdin.end('go\n');
    await tally.exited;
    const {sent} = JSON.parse(tally.out.trim().split('\n').pop());
    const expected = sent.reduce((a, b) => a + b, 0);
    // What is still on its way arrives now, or never.
    let last = -1;
    const until = Math.min(deadline, Date.now() + p.drainMs);
    while (Date.now() < until && tally.total < expected && tally.total !== last) {
      last = tally.total;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await tally.unsubscribe();
    let sustained = 0;
    const steps = p.rates.map((rate, i) => {
      const sorted = latencies[i].sort((a, b) => a - b);
      const p99 = quantile(sorted, 0.99);
      const kept = received[i] >= 0.99 * sent[i] && p99 != null && p99 < BEHIND_MS;
      return {rate, sent: sent[i], received: received[i], p99Ms: p99, kept};
    });
    for (const step of steps) {
      if (!step.kept) break;
      sustained = step.sent / (p.stepMs / 1000);
    }
    outcome = {rate: sustained, p99LatencyMs: steps[0].p99Ms, offeredMax: steps.at(-1).sent / (p.stepMs / 1000), steps};
    return tally.total;
  },
  // The table shows the rate sustained, not messages over the whole run.
  extra() {
    return outcome;
  },
};
