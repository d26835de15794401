'use strict';
// subscribe() of kesta/extra. A client's subscriptions share its subscriber
// connection; the add-on keeps which names each holds and routes every
// message to the subscriptions holding its channel or pattern. Here are the
// Subscription objects and the delivery to their listeners, in batches of
// one turn of the event loop each.

const KINDS = ['channels', 'patterns', 'shardChannels'];
// What the feed calls on a Subscription, kept off its public face.
const CHANGE = Symbol('change');
const DELIVER = Symbol('deliver');
const RESUBSCRIBED = Symbol('resubscribed');
const FAIL = Symbol('fail');
const END = Symbol('end');

// What an option may be; any other key is refused.
const OPTIONS = {
  bytes: (value) => value === undefined || typeof value === 'boolean',
  onError: (value) => value === undefined || typeof value === 'function',
  onResubscribe: (value) => value === undefined || typeof value === 'function',
  maxPending: (value) => value === undefined || (Number.isFinite(value) && value >= 1),
};
const OPTION_TYPES = {
  bytes: 'a boolean',
  onError: 'a function',
  onResubscribe: 'a function',
  maxPending: 'a positive number of bytes',
};

// As the add-on's argument errors: thrown at once, with code InvalidArg.
function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function isName(value) {
  return typeof value === 'string' || value instanceof Uint8Array;
}

// Names in a form that tells equal names apart from others: a string and
// its UTF-8 bytes are one name to the server.
function nameKey(name) {
  return typeof name === 'string' ? name : Buffer.from(name.buffer, name.byteOffset, name.byteLength).toString('utf8');
}

function readTopics(topics, what) {
  if (topics === null || typeof topics !== 'object' || Array.isArray(topics)) {
    throw invalid(`${what}: topics must be an object of channels, patterns and shardChannels`);
  }
  const read = {};
  let count = 0;
  for (const kind of KINDS) {
    const list = topics[kind];
    if (list === undefined) {
      read[kind] = [];
      continue;
    }
    if (!Array.isArray(list) || !list.every(isName)) {
      throw invalid(`${what}: topics.${kind} must be an array of strings or Uint8Arrays`);
    }
    read[kind] = list;
    count += list.length;
  }
  return { read, count };
}

function readOptions(options) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw invalid('subscribe: options must be an object');
  for (const key of Object.keys(options)) {
    if (!Object.hasOwn(OPTIONS, key)) {
      throw invalid(`subscribe: unknown option \`${key.slice(0, 40)}\`; known: ${Object.keys(OPTIONS).join(', ')}`);
    }
    if (!OPTIONS[key](options[key])) throw invalid(`subscribe: options.${key} must be ${OPTION_TYPES[key]}`);
  }
  return { ...options };
}

module.exports = function pubsub(native) {
  const states = new WeakMap();
  // Subscription ids stay unique per client across its feeds.
  let nextId = 1;

  // A client's feed lives while it has subscriptions: its wake-up function
  // holds the state and so the client, so it is let go with the last one.
  function stateOf(client) {
    let state = states.get(client);
    if (state !== undefined) return state;
    state = { client, feed: undefined, subscriptions: new Map(), released: false };
    state.feed = native.subscriberOpen(client, () => drain(state));
    states.set(client, state);
    return state;
  }

  function releaseIfEmpty(state) {
    if (state.subscriptions.size > 0 || state.released) return;
    state.released = true;
    if (states.get(state.client) === state) states.delete(state.client);
    native.subscriberRelease(state.feed);
  }

  function holdLoop(state, maxPending) {
    native.subscriberHold(state.feed, state.subscriptions.size > 0, maxPending);
  }

  // One batch of the add-on's feed (see subscriber_feed.hpp for its form).
  function drain(state) {
    if (state.released) return;
    const [more, text, meta, names, values, targets] = native.subscriberTake(state.feed);
    const subscriptions = state.subscriptions;
    for (let i = 0; i < meta.length; i += 6) {
      const kind = meta[i + 1];
      if (kind === 3) {
        for (const subscription of subscriptions.values()) subscription[RESUBSCRIBED]();
        continue;
      }
      if (kind === 4) {
        const why = meta[i + 3] < 0 ? values[-meta[i + 3] - 1] : undefined;
        for (const subscription of [...subscriptions.values()]) subscription[END](why);
        holdLoop(state);
        continue;
      }
      const start = meta[i + 3];
      const message = start >= 0 ? text.slice(start, meta[i + 4]) : values[-start - 1];
      const channel = names[meta[i + 2]];
      const pattern = meta[i + 5] >= 0 ? names[meta[i + 5]] : undefined;
      const to = meta[i];
      if (to > 0) {
        subscriptions.get(to)?.[DELIVER](kind, channel, message, pattern);
      } else {
        for (const id of targets[-to - 1]) subscriptions.get(id)?.[DELIVER](kind, channel, message, pattern);
      }
    }
    if (more) setImmediate(drain, state);
  }

  class Subscription {
    #state;
    #id;
    #listener;
    #options;
    #held = { channels: new Map(), patterns: new Map(), shardChannels: new Map() };
    #ending = undefined;
    #settle;
    #closed;

    constructor(state, id, listener, options) {
      this.#state = state;
      this.#id = id;
      this.#listener = listener;
      this.#options = options;
      this.#closed = new Promise((resolve, reject) => {
        this.#settle = { resolve, reject };
      });
      // An unawaited `closed` that rejects is not an unhandled rejection.
      this.#closed.catch(() => {});
    }

    get closed() {
      return this.#closed;
    }

    get topics() {
      const topics = {};
      for (const kind of KINDS) topics[kind] = [...this.#held[kind].values()];
      return topics;
    }

    async [CHANGE](add, read) {
      await native.subscriberChange(this.#state.client, add, this.#id, read.channels, read.patterns, read.shardChannels);
      for (const kind of KINDS) {
        for (const name of read[kind]) {
          if (add) this.#held[kind].set(nameKey(name), name);
          else this.#held[kind].delete(nameKey(name));
        }
      }
    }

    add(topics) {
      const { read, count } = readTopics(topics, 'add');
      if (this.#ending !== undefined) return Promise.reject(new Error('The subscription is closed.'));
      return count > 0 ? this[CHANGE](true, read) : Promise.resolve();
    }

    remove(topics) {
      const { read, count } = readTopics(topics, 'remove');
      if (this.#ending !== undefined || count === 0) return Promise.resolve();
      return this[CHANGE](false, read);
    }

    close() {
      if (this.#ending === undefined) {
        this.#ending = native
          .subscriberChange(this.#state.client, false, this.#id, [], [], [])
          .catch(() => {})
          .then(() => this[END](undefined));
      }
      return this.#ending;
    }

    [DELIVER](kind, channel, message, pattern) {
      const options = this.#options;
      if (options.bytes && typeof message === 'string') message = new Uint8Array(Buffer.from(message, 'utf8'));
      const event = { channel, message, pattern, shard: kind === 2 };
      try {
        this.#listener(event);
      } catch (error) {
        this[FAIL](error);
      }
    }

    [RESUBSCRIBED]() {
      if (typeof this.#options.onResubscribe !== 'function') return;
      try {
        this.#options.onResubscribe();
      } catch (error) {
        this[FAIL](error);
      }
    }

    [FAIL](error) {
      if (typeof this.#options.onError === 'function') {
        try {
          this.#options.onError(error);
          return;
        } catch (thrown) {
          error = thrown;
        }
      }
      // As for an event listener: an uncaught exception, delivery goes on.
      process.nextTick(() => {
        throw error;
      });
    }

    [END](why) {
      const state = this.#state;
      if (!state.subscriptions.delete(this.#id)) return;
      if (this.#ending === undefined) this.#ending = Promise.resolve();
      for (const kind of KINDS) this.#held[kind].clear();
      holdLoop(state);
      releaseIfEmpty(state);
      if (why === undefined) this.#settle.resolve();
      else this.#settle.reject(why);
    }
  }

  // Bad arguments throw at once, as command's do; what the client or the
  // server refuses rejects.
  function subscribe(client, topics, listener, options) {
    const { read, count } = readTopics(topics, 'subscribe');
    if (count === 0) throw invalid('subscribe: at least one channel, pattern or shard channel is required');
    if (typeof listener !== 'function') throw invalid('subscribe: listener must be a function');
    const checked = readOptions(options);
    let state;
    try {
      state = stateOf(client);
    } catch (error) {
      if (error?.code === 'InvalidArg') throw error;
      return Promise.reject(error);
    }
    return start(state, read, listener, checked);
  }

  async function start(state, read, listener, options) {
    const id = nextId++;
    const subscription = new Subscription(state, id, listener, options);
    state.subscriptions.set(id, subscription);
    holdLoop(state, options.maxPending);
    try {
      await subscription[CHANGE](true, read);
    } catch (error) {
      state.subscriptions.delete(id);
      holdLoop(state);
      releaseIfEmpty(state);
      throw error;
    }
    return subscription;
  }

  return { subscribe };
};
