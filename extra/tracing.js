'use strict';
// Kesta on node:diagnostics_channel. Tracing channels `kesta:command`,
// `kesta:batch` and `kesta:connect`, point channels `kesta:connection` and
// `kesta:error`, with the context fields ioredis uses.
//
// Nobody listening costs nothing: the 48 methods stay the native functions
// on Kesta.prototype, and traced ones take their place only while a tracing
// channel has a subscriber. Our channel objects learn of every subscribe,
// unsubscribe, bindStore and unbindStore made on them (by any path: the
// TracingChannel, the channel itself, diagnostics_channel.subscribe), since
// each of those calls a method of the channel object it was given.

const dc = (() => {
  try {
    return 'getBuiltinModule' in process
      ? process.getBuiltinModule('node:diagnostics_channel')
      : require('node:diagnostics_channel');
  } catch {
    return undefined;
  }
})();

const TRACE_EVENTS = ['start', 'end', 'asyncStart', 'asyncEnd', 'error'];
const CHANGES = ['subscribe', 'unsubscribe', 'bindStore', 'unbindStore'];

// The OpenTelemetry Redis rules for what a trace may show of a command: how
// many arguments after the name stay (-1: all), the first rule that matches
// the name deciding; a name no rule matches shows none. GETSET is listed
// before GET so that its value is never shown.
const ARGUMENT_RULES = [
  [/^ECHO/i, 0],
  [/^(GETSET|LPUSH|MSET|PFA|PSETEX|PUBLISH|RPUSH|SADD|SET|SPUBLISH|XADD|ZADD)/i, 1],
  [/^(HSET|HMSET|LSET|LINSERT)/i, 2],
  [/^(ACL|BIT|B[LRZ]|CLIENT|CLUSTER|CONFIG|COMMAND|DECR|DEL|EVAL|EX|FUNCTION|GEO|GET|HINCR|HMGET|HSCAN|INCR|L[TRLM]|MEMORY|P[EFISTU]|RPOP|S[CDIMORSU]|XACK|X[CDGILPRT]|Z[CDILMPRS])/i, -1],
];

function textOf(arg) {
  if (arg instanceof Uint8Array) return Buffer.from(arg.buffer, arg.byteOffset, arg.byteLength).toString('utf8');
  return String(arg);
}

// The arguments as a trace shows them: those the rules let through as text,
// each other one as "?".
const shownByName = new Map();
function shownOf(name) {
  let shown = shownByName.get(name);
  if (shown !== undefined) return shown;
  shown = 0;
  for (const [pattern, count] of ARGUMENT_RULES) {
    if (pattern.test(name)) {
      shown = count;
      break;
    }
  }
  // Names are few; a caller's endless made-up ones are not kept.
  if (shownByName.size < 1024) shownByName.set(name, shown);
  return shown;
}

function cutArgs(name, args) {
  const shown = shownOf(name);
  const cut = new Array(args.length);
  for (let i = 0; i < args.length; i++) cut[i] = shown === -1 || i < shown ? textOf(args[i]) : '?';
  return cut;
}

// ---- what each typed method sends ----

function isBytes(value) {
  return typeof value === 'string' || value instanceof Uint8Array;
}
const list = (bins) => (Array.isArray(bins) ? bins : [bins]);
const present = (value) => value !== undefined && value !== null;

function fieldValues(object) {
  const words = [];
  for (const field of Object.keys(object)) {
    if (present(object[field])) words.push(field, object[field]);
  }
  return words;
}

function zaddCall(flag) {
  return (key, members, score) => {
    if (isBytes(members)) {
      return present(score) ? ['ZADD', [key, ...flag, score, members]] : ['ZREM', [key, members]];
    }
    const words = [key, ...flag];
    if (Array.isArray(members)) for (const [member, value] of members) words.push(value, member);
    else for (const member of Object.keys(members)) if (present(members[member])) words.push(members[member], member);
    return ['ZADD', words];
  };
}

function rangeCall(name, reverse, withScores) {
  return (key, options) => {
    const o = options || {};
    const low = present(o.min) ? o.min : '-inf';
    const high = present(o.max) ? o.max : '+inf';
    const words = reverse ? [key, high, low] : [key, low, high];
    if (withScores) words.push('WITHSCORES');
    const limit = present(o.limit) ? o.limit : -1;
    const offset = present(o.offset) ? o.offset : 0;
    if (Number(limit) !== -1 || Number(offset) !== 0) words.push('LIMIT', offset, limit);
    return [name, words];
  };
}

function functionCall(name) {
  return (fn, keys, args) => [name, [fn, list(keys).length, ...list(keys), ...list(args)]];
}

// method -> (its arguments) -> [command name, arguments after the name].
// The key that routes it is the first argument but where `KEY_OF` says.
const TYPED = {
  get: (key) => ['GET', [key]],
  getB: (key) => ['GET', [key]],
  set: (key, value) => ['SET', [key, value]],
  setex: (key, value, seconds) => ['SET', [key, value, 'EX', Math.trunc(seconds)]],
  del: (keys) => ['DEL', list(keys)],
  exist: (keys) => ['EXISTS', list(keys)],
  expire: (key, seconds) => ['EXPIRE', [key, seconds]],
  quit: () => ['QUIT', []],
  sadd: (key, members) => ['SADD', [key, ...list(members)]],
  smembers: (key) => ['SMEMBERS', [key]],
  smismember: (key, members) => ['SMISMEMBER', [key, ...list(members)]],
  hget: (key, field) => ['HGET', [key, field]],
  hgetB: (key, field) => ['HGET', [key, field]],
  hexist: (key, field) => ['HEXISTS', [key, field]],
  hdel: (key, field) => ['HDEL', [key, field]],
  hincr: (key, field) => ['HINCRBY', [key, field, 1]],
  hincrby: (key, field, incr) => ['HINCRBY', [key, field, Math.trunc(incr)]],
  hmget: (key, fields) => ['HMGET', [key, ...list(fields)]],
  hmgetB: (key, fields) => ['HMGET', [key, ...list(fields)]],
  hmset: (key, pairs) => ['HSET', [key, ...pairs.flatMap((pair) => [pair[0], pair[1]])]],
  hset: (key, field, value) => {
    if (!isBytes(field) && field !== null && typeof field === 'object') return ['HSET', [key, ...fieldValues(field)]];
    return present(value) ? ['HSET', [key, field, value]] : ['HDEL', [key, field]];
  },
  zadd: zaddCall([]),
  zaddNx: zaddCall(['NX']),
  zaddXx: zaddCall(['XX']),
  zincr: (key, member) => ['ZINCRBY', [key, 1, member]],
  zincrby: (key, member, incr) => ['ZINCRBY', [key, incr, member]],
  zrem: (key, members) => ['ZREM', [key, ...list(members)]],
  zscore: (key, member) => ['ZSCORE', [key, member]],
  zrangebyscore: rangeCall('ZRANGEBYSCORE', false, false),
  zrangebyscoreWithscore: rangeCall('ZRANGEBYSCORE', false, true),
  zrevrangebyscore: rangeCall('ZREVRANGEBYSCORE', true, false),
  zrevrangebyscoreWithscore: rangeCall('ZREVRANGEBYSCORE', true, true),
  xadd: (key, fields) => ['XADD', [key, '*', ...fields.flatMap((pair) => [pair[0], pair[1]])]],
  xack: (key, group, ids) => ['XACK', [key, group, ...list(ids)]],
  xdel: (key, ids) => ['XDEL', [key, ...list(ids)]],
  xnext: (group, consumer, count, block, noack, key) => {
    const words = ['GROUP', group, consumer];
    if (present(count)) words.push('COUNT', count);
    if (present(block)) words.push('BLOCK', block);
    if (noack) words.push('NOACK');
    words.push('STREAMS', key, '>');
    return ['XREADGROUP', words];
  },
  fnload: (code) => ['FUNCTION', ['LOAD', 'REPLACE', code]],
  fcall: functionCall('FCALL'),
  fcallR: functionCall('FCALL_RO'),
  fstr: functionCall('FCALL'),
  fstrR: functionCall('FCALL_RO'),
  fnum: functionCall('FCALL'),
  fnumR: functionCall('FCALL_RO'),
  fbool: functionCall('FCALL'),
  fboolR: functionCall('FCALL_RO'),
  fbin: functionCall('FCALL'),
  fbinR: functionCall('FCALL_RO'),
};

// The key whose slot routes a typed call, where it is not the first argument.
const lastOf = (keys) => {
  const all = list(keys);
  return all[all.length - 1];
};
const KEY_OF = {
  quit: () => undefined,
  fnload: () => undefined,
  xnext: (group, consumer, count, block, noack, key) => key,
  del: (keys) => list(keys)[0],
  exist: (keys) => list(keys)[0],
};
for (const name of ['fcall', 'fcallR', 'fstr', 'fstrR', 'fnum', 'fnumR', 'fbool', 'fboolR', 'fbin', 'fbinR']) {
  KEY_OF[name] = (fn, keys) => lastOf(keys);
}

// ---- generic commands: which connection, and which go to every master ----

const BLOCKING = new Set(['BLPOP', 'BRPOP', 'BLMOVE', 'BRPOPLPUSH', 'BLMPOP', 'BZPOPMIN', 'BZPOPMAX', 'BZMPOP', 'WAIT', 'WAITAOF']);

function roleOf(name, args) {
  if (BLOCKING.has(name)) return 'blocking';
  if (name === 'XREAD' || name === 'XREADGROUP') {
    for (const arg of args) if (typeof arg === 'string' && arg.toUpperCase() === 'BLOCK') return 'blocking';
  }
  return 'command';
}

// On a cluster, these go to every master (the command table's all_shards and
// all_nodes policies), and these with keys of several slots to each slot's.
const EVERY_MASTER = new Set([
  'DBSIZE', 'FLUSHALL', 'FLUSHDB', 'KEYS', 'PING', 'RANDOMKEY', 'SCAN', 'INFO', 'WAIT', 'WAITAOF',
  'SCRIPT EXISTS', 'SCRIPT FLUSH', 'SCRIPT KILL', 'SCRIPT LOAD',
  'FUNCTION DELETE', 'FUNCTION FLUSH', 'FUNCTION KILL', 'FUNCTION LOAD', 'FUNCTION RESTORE', 'FUNCTION STATS',
  'CONFIG SET', 'CONFIG RESETSTAT', 'CONFIG REWRITE', 'MEMORY DOCTOR', 'MEMORY STATS', 'MEMORY MALLOC-STATS',
  'MEMORY PURGE', 'LATENCY DOCTOR', 'LATENCY GRAPH', 'LATENCY HISTOGRAM', 'LATENCY HISTORY', 'LATENCY LATEST',
  'LATENCY RESET', 'SLOWLOG GET', 'SLOWLOG LEN', 'SLOWLOG RESET',
]);
const KEY_PER_ARG = new Set(['DEL', 'EXISTS', 'UNLINK', 'TOUCH', 'MGET']);

// The CRC16 of cluster key slots (XMODEM), over a key's hash tag if it has one.
const CRC16 = (() => {
  const table = new Uint16Array(256);
  for (let i = 0; i < 256; i++) {
    let crc = i << 8;
    for (let bit = 0; bit < 8; bit++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    table[i] = crc;
  }
  return table;
})();

function slotOf(key) {
  let bytes = Buffer.from(typeof key === 'string' || key instanceof Uint8Array ? key : String(key));
  const open = bytes.indexOf(0x7b);
  if (open !== -1) {
    const close = bytes.indexOf(0x7d, open + 1);
    if (close > open + 1) bytes = bytes.subarray(open + 1, close);
  }
  let crc = 0;
  for (const byte of bytes) crc = ((crc << 8) & 0xffff) ^ CRC16[((crc >> 8) ^ byte) & 0xff];
  return crc & 0x3fff;
}

// How many requests a generic command becomes on a cluster: 0 for one.
function fanOut(name, args, masters) {
  const sub = args.length > 0 ? `${name} ${textOf(args[0]).toUpperCase()}` : name;
  if (EVERY_MASTER.has(name) || EVERY_MASTER.has(sub)) return Math.max(masters, 1);
  let keys = null;
  if (KEY_PER_ARG.has(name)) keys = args;
  else if (name === 'MSET') keys = args.filter((_, i) => i % 2 === 0);
  if (keys === null || keys.length < 2) return 0;
  const slots = new Set(keys.map(slotOf));
  return slots.size > 1 ? slots.size : 0;
}

// ---- the channels ----

function makeTracing(native) {
  const extra = native[Symbol.for('kesta.extra')];
  const canTrace = dc !== undefined && typeof dc.tracingChannel === 'function';
  const point = (name) => (dc !== undefined && typeof dc.channel === 'function' ? dc.channel(name) : { hasSubscribers: false });
  const connection = point('kesta:connection');
  const errors = point('kesta:error');

  // Each tracing channel keeps `active` up to date; `changed` runs after.
  const tracers = {};
  let changed = () => {};
  let watched = canTrace;
  for (const name of ['command', 'batch', 'connect']) {
    const channel = canTrace ? dc.tracingChannel(`kesta:${name}`) : null;
    const tracer = { channel, active: false };
    tracers[name] = tracer;
    if (!channel) continue;
    const recount = () => {
      tracer.active = TRACE_EVENTS.some((event) => channel[event].hasSubscribers);
      changed();
    };
    // Subscribers may have come before this module.
    tracer.recount = recount;
    for (const event of TRACE_EVENTS) {
      const part = channel[event];
      for (const method of CHANGES) {
        // The channel's own method calls itself again after it changed the
        // object's prototype: the outermost call recounts, once.
        let depth = 0;
        Object.defineProperty(part, method, {
          configurable: true,
          writable: true,
          value: function watch(...args) {
            depth += 1;
            try {
              return Reflect.apply(Object.getPrototypeOf(this)[method], this, args);
            } finally {
              depth -= 1;
              if (depth === 0) recount();
            }
          },
        });
      }
    }
  }
  // A host whose channels change behind our backs (none known) would leave
  // the traced methods out: check once, and keep them in place if so.
  if (canTrace) {
    const probe = () => {};
    tracers.command.channel.start.subscribe(probe);
    watched = tracers.command.active;
    tracers.command.channel.start.unsubscribe(probe);
    for (const tracer of Object.values(tracers)) tracer.recount();
  }

  const clients = new WeakMap(); // Kesta -> what conn was given, for its events

  // One server's answer never changes: kept per client.
  const fixed = new WeakMap();
  function where(client, key) {
    const kept = fixed.get(client);
    if (kept !== undefined) return kept;
    if (extra === undefined || typeof extra.where !== 'function') return {};
    const [host, port, database, clustered, masters] = extra.where(client, key);
    const known = clients.get(client);
    if (host === undefined && known && known.address) {
      return { host: known.address[0], port: known.address[1], database, clustered, masters };
    }
    const at = { host, port, database, clustered, masters };
    if (!clustered && host !== undefined && client instanceof native.Kesta) fixed.set(client, at);
    return at;
  }

  function commandContext(client, name, args, key, role) {
    const at = where(client, key);
    const context = {
      __proto__: CALL_CONTEXT,
      command: name,
      args: cutArgs(name, args),
      database: at.database,
      serverAddress: at.host,
      serverPort: at.port,
      role,
    };
    if (at.clustered) ROUTED_BY.set(context, { client, key });
    return context;
  }

  function batchContext(client, mode, size, key, role, extraFields) {
    const at = where(client, key);
    const context = {
      __proto__: CALL_CONTEXT,
      batchMode: mode,
      batchSize: size,
      database: at.database,
      serverAddress: at.host,
      serverPort: at.port,
      role,
      ...extraFields,
    };
    if (at.clustered) ROUTED_BY.set(context, { client, key });
    return context;
  }

  // The node the map names once the call settled: after a MOVED, the one
  // that answered.
  settle = (context) => {
    const routed = ROUTED_BY.get(context);
    if (routed === undefined) return;
    const at = where(routed.client, routed.key);
    context.serverAddress = at.host;
    context.serverPort = at.port;
  };

  function trace(tracer, client, context, run) {
    return tracer.channel.tracePromise(run, context);
  }

  // ---- the 48 methods ----

  const proto = native.Kesta.prototype;
  const methods = Object.getOwnPropertyNames(proto).filter((name) => name !== 'constructor');
  const natives = {};
  const traced = {};
  for (const name of methods) {
    const plain = proto[name];
    natives[name] = plain;
    const describe = TYPED[name];
    const keyOf = KEY_OF[name] || ((key) => key);
    const batch = name === 'xaddLi';
    const tracer = batch ? tracers.batch : tracers.command;
    const wrapper = {
      [name](...args) {
        if (!tracer.active || describe === undefined && !batch) return Reflect.apply(plain, this, args);
        let context;
        try {
          if (batch) {
            const entries = Array.isArray(args[1]) ? args[1] : [];
            context = batchContext(this, 'PIPELINE', entries.length, args[0], 'command', {
              command: 'XADD',
              args: cutArgs('XADD', [args[0]]),
            });
          } else {
            const [command, words] = describe(...args);
            context = commandContext(this, command, words, keyOf(...args), 'command');
          }
        } catch {
          // Arguments the method refuses: it throws its own error, untraced.
          return Reflect.apply(plain, this, args);
        }
        return trace(tracer, this, context, () => Reflect.apply(plain, this, args));
      },
    }[name];
    Object.defineProperty(wrapper, 'length', { value: plain.length });
    traced[name] = wrapper;
  }

  let installed = false;
  function place() {
    const want = !watched || tracers.command.active || tracers.batch.active;
    if (want === installed) return;
    installed = want;
    const from = want ? traced : natives;
    for (const name of methods) proto[name] = from[name];
  }
  changed = place;
  place();

  // ---- kesta/extra ----

  function traceCommand(plain) {
    const wrapper = function command(client, name, ...args) {
      if (!(tracers.command.active || tracers.batch.active) || typeof name !== 'string') {
        return Reflect.apply(plain, this, arguments);
      }
      let context;
      let tracer = tracers.command;
      try {
        const upper = name.toUpperCase();
        const role = roleOf(upper, args);
        const at = where(client, args[0]);
        const parts = at.clustered ? fanOut(upper, args, at.masters) : 0;
        if (parts > 0) {
          tracer = tracers.batch;
          context = batchContext(client, 'FANOUT', parts, undefined, role, {
            command: upper,
            args: cutArgs(upper, args),
          });
        } else {
          context = commandContext(client, upper, args, args.length > 0 ? args[0] : undefined, role);
        }
      } catch {
        return Reflect.apply(plain, this, arguments);
      }
      if (!tracer.active) return Reflect.apply(plain, this, arguments);
      return trace(tracer, client, context, () => Reflect.apply(plain, this, [client, name, ...args]));
    };
    Object.defineProperty(wrapper, 'name', { value: plain.name });
    return wrapper;
  }

  function traceTransaction(plain) {
    return function transaction(client, commands) {
      if (!tracers.batch.active || !Array.isArray(commands)) return Reflect.apply(plain, this, arguments);
      let context;
      try {
        const first = commands.find((entry) => Array.isArray(entry) && entry.length > 1);
        context = batchContext(client, 'MULTI', commands.length, first ? first[1] : undefined, 'command', {});
      } catch {
        return Reflect.apply(plain, this, arguments);
      }
      return trace(tracers.batch, client, context, () => Reflect.apply(plain, this, [client, commands]));
    };
  }

  function traceSubscribe(plain) {
    return function subscribe(client, topics, ...rest) {
      if (!tracers.command.active || topics === null || typeof topics !== 'object') {
        return Reflect.apply(plain, this, arguments);
      }
      let context;
      try {
        const names = (kind) => (Array.isArray(topics[kind]) ? topics[kind] : []);
        const command = names('channels').length > 0 ? 'SUBSCRIBE' : names('patterns').length > 0 ? 'PSUBSCRIBE' : 'SSUBSCRIBE';
        const args = [...names('channels'), ...names('patterns'), ...names('shardChannels')];
        context = commandContext(client, command, args, names('shardChannels')[0], 'subscriber');
      } catch {
        return Reflect.apply(plain, this, arguments);
      }
      return trace(tracers.command, client, context, () => Reflect.apply(plain, this, [client, topics, ...rest]));
    };
  }

  // ---- conn, and the events of the clients it makes ----

  function splitAddress(address) {
    const colon = typeof address === 'string' ? address.lastIndexOf(':') : -1;
    if (colon === -1) return [address, undefined];
    return [address.slice(0, colon), Number(address.slice(colon + 1))];
  }

  // Reconnections in progress of one client, by "role address": each is a
  // kesta:connect lifecycle from `reconnecting` to `connect`.
  function eventTap(state) {
    return (event) => {
      const [serverAddress, serverPort] = splitAddress(event.address);
      // Behind sentinels, the master now served.
      if (event.type === 'connect' && event.role === 'command') state.address = [serverAddress, serverPort];
      if (connection.hasSubscribers) {
        connection.publish({ ...event, serverAddress, serverPort });
      }
      if (errors.hasSubscribers && event.error !== undefined && (event.type === 'disconnect' || event.type === 'stop')) {
        errors.publish({ error: event.error, origin: event.type, serverAddress, serverPort, role: event.role });
      }
      const tracer = tracers.connect;
      if (!tracer.channel) return;
      const id = `${event.role} ${event.address}`;
      const open = state.reconnecting.get(id);
      if (event.type === 'reconnecting') {
        if (open && tracer.active) {
          // The attempt before this one failed.
          open.error = new Error(`reconnection to ${event.address} failed`);
          tracer.channel.error.publish(open);
        }
        const context = { serverAddress, serverPort, role: event.role, attempt: event.attempt, delay: event.delay };
        state.reconnecting.set(id, context);
        if (tracer.active) tracer.channel.start.publish(context);
      } else if (event.type === 'connect') {
        if (state.first && event.role === 'command') {
          // conn's own lifecycle covers the first connection.
          state.first = false;
          return;
        }
        state.reconnecting.delete(id);
        if (!tracer.active) return;
        const context = open || { serverAddress, serverPort, role: event.role };
        if (!open) tracer.channel.start.publish(context);
        tracer.channel.asyncStart.publish(context);
        tracer.channel.asyncEnd.publish(context);
      } else if (event.type === 'stop') {
        for (const context of state.reconnecting.values()) {
          context.error = event.error || new Error('the client stopped');
          if (tracer.active) tracer.channel.error.publish(context);
        }
        state.reconnecting.clear();
      }
    };
  }

  function anyListener() {
    return tracers.command.active || tracers.batch.active || tracers.connect.active ||
      connection.hasSubscribers || errors.hasSubscribers;
  }

  function traceConn(plain) {
    const wrapper = function conn(server, username, password, database, protocol, options) {
      if (!anyListener()) return Reflect.apply(plain, this, arguments);
      const given = options === undefined || options === null ? { keepAlive: false } : options;
      const isObject = given !== null && typeof given === 'object' && !Array.isArray(given) &&
        (Object.getPrototypeOf(given) === Object.prototype || Object.getPrototypeOf(given) === null);
      const theirs = isObject ? given.onEvent : undefined;
      if (!isObject || (theirs !== undefined && typeof theirs !== 'function')) {
        // conn refuses these options itself.
        return Reflect.apply(plain, this, arguments);
      }
      const state = { address: undefined, first: true, reconnecting: new Map() };
      const tap = eventTap(state);
      const onEvent = theirs === undefined ? tap : (event) => {
        tap(event);
        theirs(event);
      };
      const args = [server, username, password, database, protocol, { ...given, onEvent }];
      const tracer = tracers.connect;
      const remember = (client) => {
        clients.set(client, state);
        return client;
      };
      if (!tracer.active) return Reflect.apply(plain, this, args).then(remember);
      let at = {};
      try {
        at = where(server);
      } catch {
        // Not a Server: conn refuses it itself, inside the lifecycle.
      }
      const context = { serverAddress: at.host, serverPort: at.port, role: 'command' };
      return tracer.channel.tracePromise(() => Reflect.apply(plain, this, args).then((client) => {
        const now = where(client);
        context.serverAddress = now.host;
        context.serverPort = now.port;
        return remember(client);
      }), context);
    };
    Object.defineProperty(wrapper, 'length', { value: plain.length });
    return wrapper;
  }

  native.conn = traceConn(native.conn);
  if (extra !== undefined) {
    extra.command = traceCommand(extra.command);
    extra.commandB = traceCommand(extra.commandB);
    extra.transaction = traceTransaction(extra.transaction);
  }
  return { traceSubscribe };
}

// On a cluster, the client and key each context's call routes by, kept off
// its face.
const ROUTED_BY = new WeakMap();
let settle = () => {};

// What every call's context inherits. tracePromise sets `result` (the reply)
// and `error` as a call settles, just before asyncStart: the reply is a value
// and never kept, and either is the moment the answering node is known.
const CALL_CONTEXT = Object.create(Object.prototype, {
  result: {
    get() {
      return undefined;
    },
    set() {
      settle(this);
    },
  },
  error: {
    get() {
      return undefined;
    },
    set(error) {
      settle(this);
      Object.defineProperty(this, 'error', { value: error, writable: true, enumerable: true, configurable: true });
    },
  },
});

let made;
module.exports = function tracing(native) {
  if (made === undefined) made = makeTracing(native);
  return native;
};
module.exports.traceSubscribe = (plain) => (made ? made.traceSubscribe(plain) : plain);
module.exports.cutArgs = cutArgs;
