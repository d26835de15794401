'use strict';
// The scan iterators of kesta/extra: SCAN over every master of a cluster
// (or over the one server), HSCAN, SSCAN and ZSCAN over one key. Each is an
// async iterable that follows its cursors to 0, with SCAN's own guarantee:
// every key present for the whole iteration is yielded at least once.

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function isBin(value) {
  return typeof value === 'string' || value instanceof Uint8Array;
}

// A reply string as text: what command gives for bytes that are not UTF-8
// becomes text with U+FFFD (the B iterators give the bytes themselves).
function text(value) {
  return typeof value === 'string' ? value : Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('utf8');
}

// A score as zscore gives it: a number, the infinities included.
function score(value) {
  if (typeof value === 'number') return value;
  const digits = text(value);
  if (digits === 'inf' || digits === '+inf') return Infinity;
  if (digits === '-inf') return -Infinity;
  return Number(digits);
}

// MATCH, COUNT (and for SCAN, TYPE) from the options object.
function optionWords(options, what, keys) {
  if (options === undefined) return [];
  if (options === null || typeof options !== 'object') throw invalid(`${what}: options must be an object`);
  for (const key of Object.keys(options)) {
    if (!keys.includes(key)) throw invalid(`${what}: unknown option "${key}" (expected ${keys.join(', ')})`);
  }
  const words = [];
  const { match, count, type } = options;
  if (match !== undefined) {
    if (!isBin(match)) throw invalid(`${what}: options.match must be a string or a Uint8Array`);
    words.push('MATCH', match);
  }
  if (count !== undefined) {
    if (!Number.isSafeInteger(count) || count < 1) throw invalid(`${what}: options.count must be a positive integer`);
    words.push('COUNT', count);
  }
  if (type !== undefined) {
    if (typeof type !== 'string' || type === '') throw invalid(`${what}: options.type must be a type name such as "string"`);
    words.push('TYPE', type);
  }
  return words;
}

// The client's key prefix as a SCAN pattern: its glob characters escaped, so
// that it matches only itself.
function prefixPattern(prefix) {
  return prefix.replace(/[*?[\]\\]/g, (c) => `\\${c}`);
}

// MATCH with the prefix in front (every key of the client's has it), and
// what takes it off again.
function prefixed(words, prefix, bytes) {
  if (prefix === '') return { words, strip: (keys) => keys };
  const at = words.indexOf('MATCH');
  const pattern = prefixPattern(prefix);
  const out = [...words];
  if (at < 0) {
    out.push('MATCH', `${pattern}*`);
  } else {
    const match = out[at + 1];
    out[at + 1] = typeof match === 'string' ? pattern + match : Buffer.concat([Buffer.from(pattern), match]);
  }
  const length = bytes ? Buffer.byteLength(prefix) : prefix.length;
  return { words: out, strip: (keys) => keys.map((key) => (typeof key === "string" ? key.slice(length) : key.subarray(length))) };
}

const settled = () => {};

// The items of every lane's pages, each lane a cursor of its own followed
// until `fetch` marks it done. A lane keeps one call in flight and one page
// ready, so the next page is on its way while the loop body runs; once the
// loop stops (break, return, throw) no lane asks again. Written out rather
// than as an async generator: an item already here is handed over in one
// resolved promise, where a generator's yield takes several turns.
class Pages {
  // `lanes`: an array, or a function resolving one, called at the first step.
  constructor(lanes, fetch) {
    this.lanes = lanes;
    this.fetch = fetch;
    this.started = false;
    this.items = [];
    this.at = 0;
    this.ready = [];
    this.running = 0;
    this.stopped = false;
    this.failure = undefined;
    this.wake = undefined;
    this.busy = undefined;
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.busy === undefined && this.at < this.items.length) {
      return Promise.resolve({ value: this.items[this.at++], done: false });
    }
    // Calls made before the last one settled take their turns in order.
    const step = this.busy === undefined ? this.step() : this.busy.then(() => this.step());
    const turn = step.then(settled, settled);
    this.busy = turn;
    turn.then(() => {
      if (this.busy === turn) this.busy = undefined;
    });
    return step;
  }

  return(value) {
    this.stop();
    return Promise.resolve({ value, done: true });
  }

  stop() {
    this.stopped = true;
    this.items = [];
    this.at = 0;
    this.ready = [];
  }

  notify() {
    const resolve = this.wake;
    this.wake = undefined;
    if (resolve !== undefined) resolve();
  }

  pump(lane) {
    this.fetch(lane).then(
      (items) => {
        if (this.stopped) return;
        if (lane.done) this.running -= 1;
        if (items.length > 0) this.ready.push({ lane, items });
        else if (!lane.done) return this.pump(lane);
        this.notify();
      },
      (error) => {
        if (this.failure === undefined) this.failure = error;
        this.notify();
      },
    );
  }

  async step() {
    if (this.at < this.items.length) return { value: this.items[this.at++], done: false };
    if (!this.started) {
      this.started = true;
      const lanes = typeof this.lanes === 'function' ? await this.lanes() : this.lanes;
      if (this.stopped) return { value: undefined, done: true };
      this.running = lanes.length;
      for (const lane of lanes) this.pump(lane);
    }
    for (;;) {
      if (this.stopped) return { value: undefined, done: true };
      if (this.failure !== undefined) {
        this.stop();
        throw this.failure;
      }
      const page = this.ready.shift();
      if (page !== undefined) {
        if (!page.lane.done) this.pump(page.lane);
        this.items = page.items;
        this.at = 1;
        return { value: page.items[0], done: false };
      }
      if (this.running === 0) {
        this.stop();
        return { value: undefined, done: true };
      }
      await new Promise((resolve) => {
        this.wake = resolve;
      });
    }
  }
}

// A reply that is an Error (an error element of nodeRead's answer) is thrown.
function checked(reply) {
  if (reply instanceof Error) throw reply;
  return reply;
}

module.exports = function scanIterators(extra) {
  const { command, commandB, nodeRead, clustered, keyPrefix } = extra;

  // Each master once, with one slot it serves, from CLUSTER SLOTS.
  async function masters(client) {
    const ranges = await command(client, 'CLUSTER', 'SLOTS');
    const slotOf = new Map();
    for (const [first, , master] of ranges) {
      const node = text(master[2]);
      if (!slotOf.has(node)) slotOf.set(node, first);
    }
    return [...slotOf].map(([node, slot]) => ({ node, slot, cursor: '0', done: false }));
  }

  function keys(client, options, bytes, what) {
    const asked = optionWords(options, what, ['match', 'count', 'type']);
    // Throws InvalidArg at once for anything but a Kesta object.
    const cluster = clustered(client);
    // SCAN names no key: the client's prefix is put in front of MATCH here,
    // and taken off the keys it yields.
    const { words, strip } = prefixed(asked, keyPrefix(client), bytes);
    const page = (lane, reply) => {
      const [cursor, found] = checked(reply);
      lane.cursor = text(cursor);
      lane.done = lane.cursor === '0';
      return strip(bytes || found.every((key) => typeof key === 'string') ? found : found.map(text));
    };
    if (!cluster) {
      const lane = { cursor: '0', done: false };
      return new Pages([lane], async () => {
        const [reply] = await nodeRead(client, undefined, [['SCAN', lane.cursor, ...words]], bytes);
        return page(lane, reply);
      });
    }
    // Each master is reached by one of its slots, with CLUSTER MYID in the
    // same request: when another node answers for that slot (a failover),
    // its cursor means nothing there, and that node is iterated from 0.
    return new Pages(() => masters(client), async (lane) => {
      const [id, reply] = await nodeRead(client, lane.slot, [['CLUSTER', 'MYID'], ['SCAN', lane.cursor, ...words]], bytes);
      const node = text(checked(id));
      if (node !== lane.node) {
        lane.node = node;
        lane.cursor = '0';
        return [];
      }
      return page(lane, reply);
    });
  }

  // One key's HSCAN, SSCAN or ZSCAN; `shape` turns a page's flat list into
  // items.
  function ofKey(name, client, key, options, bytes, shape) {
    const what = `${name.toLowerCase()}${bytes ? 'B' : ''}`;
    if (!isBin(key)) throw invalid(`${what}: argument 2 must be the key, a string or a Uint8Array`);
    const words = optionWords(options, what, ['match', 'count']);
    clustered(client);
    const send = bytes ? commandB : command;
    const lane = { cursor: '0', done: false };
    return new Pages([lane], async () => {
      const [cursor, found] = await send(client, name, key, lane.cursor, ...words);
      lane.cursor = text(cursor);
      lane.done = lane.cursor === '0';
      return shape(found, bytes ? (item) => item : text);
    });
  }

  const pairs = (second) => (flat, convert) => {
    const items = new Array(flat.length >> 1);
    for (let i = 0; i < items.length; i += 1) items[i] = [convert(flat[2 * i]), second(flat[2 * i + 1], convert)];
    return items;
  };
  const fieldValues = pairs((value, convert) => convert(value));
  const memberScores = pairs((value) => score(value));
  const members = (flat, convert) => flat.map(convert);

  return {
    scan: (client, options) => keys(client, options, false, 'scan'),
    scanB: (client, options) => keys(client, options, true, 'scanB'),
    hscan: (client, key, options) => ofKey('HSCAN', client, key, options, false, fieldValues),
    hscanB: (client, key, options) => ofKey('HSCAN', client, key, options, true, fieldValues),
    sscan: (client, key, options) => ofKey('SSCAN', client, key, options, false, members),
    sscanB: (client, key, options) => ofKey('SSCAN', client, key, options, true, members),
    zscan: (client, key, options) => ofKey('ZSCAN', client, key, options, false, memberScores),
    zscanB: (client, key, options) => ofKey('ZSCAN', client, key, options, true, memberScores),
  };
};
