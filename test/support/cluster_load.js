'use strict';
// A steady load of SET then GET on many keys with many calls in flight, for
// the tests that change a cluster under a client. Each loop owns its keys, so
// the GET after a SET must read what that SET wrote. Every call is counted
// when it settles; failures and wrong reads are kept with their key's slot
// and the time the call was issued. Bounded by a count and by time.

const { performance } = require('node:perf_hooks');

const { keySlot } = require('./cluster_topology');

// Milliseconds since the epoch, like Date.now(), with a fraction.
const now = () => performance.timeOrigin + performance.now();

const UNKNOWN_OUTCOME = 'IO Error: Connection lost after the command was sent; it may or may not have been applied.';

// Settles with the outcome of `promise`, or with `fallback` after `ms`
// (a liveness bound, so that a hung client fails the test instead of the run).
function within(ms, promise, fallback) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(fallback), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

class ClusterLoad {
  // client: { set(key, value), get(key) } returning Promises.
  // onSettle(op, key, ok, issuedAt, settledAt), when given, sees every call.
  constructor(client, keys, { loops = 64, maxCalls = 5_000_000, maxMs = 120_000, onSettle } = {}) {
    this.onSettle = onSettle;
    this.client = client;
    this.keys = keys;
    this.loops = Math.min(loops, keys.length);
    this.maxCalls = maxCalls;
    this.maxMs = maxMs;
    this.settled = 0;
    this.succeeded = 0;
    this.failures = []; // { key, slot, op, message, issuedAt, settledAt }
    this.wrongReads = []; // { key, slot, got, wanted, ackedAt }
    // key -> values a read may return now: the last acknowledged write, and
    // any write whose outcome is unknown since.
    this.accepted = new Map();
    this.ackedAt = new Map(); // key -> when its last acknowledged write was issued
    this.stopping = false;
    this.running = null;
  }

  start() {
    const started = Date.now();
    this.deadline = started + this.maxMs;
    const loops = [];
    for (let loop = 0; loop < this.loops; loop += 1) loops.push(this.loop(loop));
    this.running = Promise.all(loops);
    return this;
  }

  more() {
    return !this.stopping && this.settled < this.maxCalls && Date.now() < this.deadline;
  }

  async call(op, key, run) {
    const issuedAt = now();
    try {
      const value = await run();
      this.succeeded += 1;
      if (this.onSettle) this.onSettle(op, key, true, issuedAt, now());
      return { ok: true, value, issuedAt };
    } catch (error) {
      const settledAt = now();
      this.failures.push({ key, slot: keySlot(key), op, message: error.message, issuedAt, settledAt });
      if (this.onSettle) this.onSettle(op, key, false, issuedAt, settledAt);
      return { ok: false, error, issuedAt };
    } finally {
      this.settled += 1;
    }
  }

  async loop(loop) {
    let round = 0;
    while (this.more()) {
      for (let index = loop; index < this.keys.length && this.more(); index += this.loops) {
        const key = this.keys[index];
        const value = `${loop}:${round}:${index}`;
        const wrote = await this.call('set', key, () => this.client.set(key, value));
        const accepted = this.accepted.get(key) ?? [];
        if (wrote.ok) {
          this.accepted.set(key, [value]);
          this.ackedAt.set(key, wrote.issuedAt);
        } else this.accepted.set(key, [...accepted, value]);
        const read = await this.call('get', key, () => this.client.get(key));
        const now = this.accepted.get(key);
        if (read.ok && !now.includes(read.value)) {
          this.wrongReads.push({
            key,
            slot: keySlot(key),
            got: read.value,
            wanted: now,
            // When the last acknowledged write of the key was issued (0: none yet).
            ackedAt: this.ackedAt.get(key) ?? 0,
          });
        }
      }
      round += 1;
    }
  }

  async stop() {
    this.stopping = true;
    await this.running;
  }

  // Resolves once `count` more calls have settled (or the load ended).
  async settles(count, pauseMs = 10) {
    const goal = this.settled + count;
    while (this.settled < goal && this.more()) await new Promise((resolve) => setTimeout(resolve, pauseMs));
    return this.settled >= goal;
  }
}

module.exports = { ClusterLoad, UNKNOWN_OUTCOME, within };
