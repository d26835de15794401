// Type declarations for Kesta: a small, typed Redis client as a native add-on.
// They serve `require('kesta')` and `import ... from 'kesta'` alike, and need
// no other declarations: a Node.js Buffer is a Uint8Array.

/** A Node.js `Buffer`, declared as the Uint8Array it is, so that these types need nothing else. */
export type Bytes = Uint8Array;
/** One command argument: a number is sent as its decimal text, a string as UTF-8, bytes as they are. */
export type Bin = number | string | Uint8Array;
/** Several arguments, or one string or Buffer. A single number is not accepted. */
export type Bins = Bin[] | string | Bytes;
/**
 * The fields of `hset(key, object)`: any object, an instance of an `interface`
 * too, whose properties are arguments; `null` and `undefined` ones are left out.
 */
export type FieldValues<T> = { [K in keyof T]: Bin | null | undefined };

/**
 * Every failure the module reports, thrown or rejected: an `Error` whose own
 * `code` is a Node-API status name ("InvalidArg", "StringExpected",
 * "NumberExpected", "GenericFailure", ...). For a failed command `code` is
 * "GenericFailure" and the message starts with the kind of failure, e.g.
 * "IO Error: ..." or "Invalid Argument: WRONGTYPE ...". (`new Kesta()` and
 * `new Server()` throw a plain Error without `code`.)
 */
export interface KestaError extends Error {
  code: string;
  /** "host:port" of the one node an input/output, timeout or cluster error concerns. */
  address?: string;
}
/** `[field, value]` pairs; elements past the second of each pair are ignored. */
export type Pairs = Array<[Bin, Bin, ...unknown[]]>;
/** Members with scores: `{ member: score }`, `[[member, score], ...]`, or one member (string or Buffer). */
export type ScoredMembers = Record<string, number | null | undefined> | Array<[Bin, number, ...unknown[]]> | string | Bytes;
/** Bounds and paging of the score-range methods. Strings may be `"(5"`, `"[5"`, `"+"` or `"-"`. */
export interface RangeOptions {
  min?: number | string | null;
  max?: number | string | null;
  limit?: number | string | null;
  offset?: number | string | null;
}
/** One stream of an `xnext` result: `[key, [[id, [[field, value], ...]], ...]]`. */
export type StreamRead = [Uint8Array | undefined, Array<[string, Array<[Uint8Array | undefined, Uint8Array | undefined]>]>];

/**
 * Where the deployment is. Made only by the static factories; `new Server()` throws.
 */
export declare class Server {
  private constructor();
  // Nominal: a plain `{ host, port }` object is not a Server.
  private readonly kestaServer: never;
  /**
   * One Redis server.
   * @param host taken as given; it is resolved when connecting.
   * @param port 0 to 65535 (fractions are truncated); larger values throw "Failed to convert u32 to u16".
   */
  static hostPort(host: string, port: number): Server;
  /**
   * A Redis Cluster, given by some or all of its nodes.
   * @param nodes `[host, port]` pairs; each inner array needs at least two elements.
   */
  static cluster(nodes: Array<[string, number, ...unknown[]]>): Server;
}

/** PEM text of certificates or a key. */
export type Pem = string | Uint8Array;

/** TLS settings of `ConnOptions.tls`. */
export interface TlsOptions {
  /** Trusted CA certificates (PEM; several in one text, or a list). Default: the bundle named by SSL_CERT_FILE, else the system's. */
  ca?: Pem | Pem[];
  /** Client certificate (PEM, its chain may follow), for servers that ask for one. Needs `key`. */
  cert?: Pem;
  /** Private key of `cert` (PEM, not encrypted). Needs `cert`. */
  key?: Pem;
  /** The name the server's certificate must carry, also sent as SNI. Default: the host connected to. */
  servername?: string;
  /** `false` turns off every check of the server's certificate: anyone on the path can pose as the server. Default `true`. */
  rejectUnauthorized?: boolean;
}

/** Reconnection after a lost connection, `ConnOptions.reconnect`. */
export interface ReconnectOptions {
  /** Attempts after each loss: 0 or more, or `Infinity`. Default 6. */
  attempts?: number;
  /** Milliseconds; the wait before attempt n (from 0) is uniform in [minDelay, min(maxDelay, minDelay * 2^n)]. Default 1. */
  minDelay?: number;
  /** Milliseconds, at least `minDelay`. Default 100. */
  maxDelay?: number;
}

/**
 * The sixth argument of `conn`. Unknown keys and values of the wrong type
 * throw synchronously (code "InvalidArg", the message names the key).
 */
export interface ConnOptions {
  /** TLS on every connection, cluster nodes too; `true` verifies against the default CA bundle. */
  tls?: boolean | TlsOptions;
  /** Limit on connecting (TCP, TLS, handshake), in ms. Default 10000. */
  connectTimeout?: number;
  /** Limit on each command, in ms; 0 for none (the default). `xnext` with a block time gets it added; with block 0, no limit. */
  commandTimeout?: number;
  /** `false`: never reconnect. Without this option: 6 attempts 1 to 100 ms apart, then the client stops for good. */
  reconnect?: false | ReconnectOptions;
  /** TCP keepalive idle time in ms, or `false`. Default 30000 (when options are given). */
  keepAlive?: number | false;
  /** PING a connection idle this long (ms); no reply within `commandTimeout` (or 5 s) drops it. Default off. */
  pingInterval?: number | false;
  /** Client name shown by CLIENT LIST: printable ASCII without spaces. */
  name?: string;
  /** At most this many connections per node for blocking commands (1 to 1000). Default 8; a call past them waits for one. */
  blockingConnections?: number;
  /** `xnext` with a block time runs on a blocking connection of its own, so other calls never wait behind it. Default false. */
  isolateBlocking?: boolean;
  /**
   * Put in front of every key of every call on the wire: the typed methods' key parameters,
   * and the keys the server's command table names for `command`, `transaction` and blocking
   * commands (channels keep their names; replies are not rewritten). At most 1024 bytes.
   */
  keyPrefix?: string;
  /**
   * In a cluster, `'replica'` sends each call that only reads to a replica of its slot's master in
   * turn (on connections that sent READONLY), and to the master while none is up; writes never go
   * to a replica. Replicas lag: a read right after one's own write may not see it. Elsewhere it
   * changes nothing (behind Sentinel, `sentinel(..., { role: 'replica' })`). Default `'master'`.
   */
  readFrom?: 'master' | 'replica';
  /**
   * Client-side caching (RESP3 only; with protocol 2 conn throws InvalidArg): the replies of single-key reads are
   * kept while the server tracks their keys (CLIENT TRACKING), and the next same read resolves at once from them.
   * `maxBytes` bounds keys, values and bookkeeping (default 64 MiB, least recently used go first); `ttl` in ms
   * (0 or absent: until invalidated). See `cacheStats` in `kesta/extra`.
   */
  cache?: { maxBytes?: number; ttl?: number };
  /**
   * Called on the JavaScript thread with each lifecycle event; never delays a call.
   * A handler that throws leaves the client alone: its error is raised as uncaught.
   */
  onEvent?: (event: ClientEvent) => void;
  /** Record each call's caller stack, so a rejected call's error leads back to it. Default off. */
  callStack?: boolean;
}

/** What a connection is for. */
export type ConnectionRole = 'command' | 'blocking' | 'subscriber' | 'sentinel';

/** A connection is ready. */
export interface ConnectEvent {
  type: 'connect';
  address: string;
  role: ConnectionRole;
}
/** A connection was lost (a blocking connection closed after being idle is not). */
export interface DisconnectEvent {
  type: 'disconnect';
  address: string;
  role: ConnectionRole;
  error: KestaError;
}
/** A reconnection is about to be tried, after `delay` ms; `attempt` counts from 1 after each loss. */
export interface ReconnectingEvent {
  type: 'reconnecting';
  address: string;
  role: ConnectionRole;
  attempt: number;
  delay: number;
  /** What lost the connection or failed the last attempt (e.g. `Authentication Error: WRONGPASS ...`). */
  cause?: KestaError;
}
/** The client stopped for good: `error` is what its later calls get; undefined after `quit()`. */
export interface StopEvent {
  type: 'stop';
  error: KestaError | undefined;
  /** When reconnection gave up: what the last attempt met (e.g. `Authentication Error: WRONGPASS ...`); `error` keeps its text. */
  cause?: KestaError;
}
/** A cluster's slot map changed, or a Sentinel deployment switched master. */
export interface TopologyEvent {
  type: 'topology';
  masters: number;
}
/** The argument of `ConnOptions.onEvent`. */
export type ClientEvent = ConnectEvent | DisconnectEvent | ReconnectingEvent | StopEvent | TopologyEvent;

/**
 * Connects and resolves a client. (`connect` of `kesta/extra` takes a URL or one object instead.)
 * @param server from `Server.hostPort` or `Server.cluster`.
 * @param username ACL user, or none.
 * @param password sent in the handshake when given; never logged or echoed.
 * @param database 0 to 255, selected in the handshake when given.
 * @param protocol 2 for RESP2; anything else (or nothing) for RESP3.
 * @param options TLS, time limits, reconnection, health checks, client name, events, call stacks; none keeps every default.
 * @throws synchronously on bad arguments; the Promise rejects when the first connection fails.
 */
export declare function conn(
  server: Server,
  username?: string | null,
  password?: string | null,
  database?: number | null,
  protocol?: number | null,
  options?: ConnOptions,
): Promise<Kesta>;

/**
 * A connected client. Made only by `conn`; `new Kesta()` throws. Every method
 * returns a Promise; bad arguments throw synchronously. Failures reject with an
 * `Error` whose `code` is a Node-API status name ("GenericFailure" for Redis
 * errors) and whose message starts with the error kind, e.g. "Invalid Argument: WRONGTYPE ...".
 * Calls issued without awaiting one another are not ordered.
 */
export declare class Kesta {
  private constructor();

  // Keys and strings

  /** GET key: the value as text, `null` when the key does not exist. */
  get(key: Bin): Promise<string | null>;
  /** GET key: the value as bytes, `undefined` when the key does not exist. */
  getB(key: Bin): Promise<Uint8Array | undefined>;
  /** SET key value. */
  set(key: Bin, value: Bin): Promise<undefined>;
  /** SET key value EX seconds (fractions are truncated). */
  setex(key: Bin, value: Bin, seconds: number): Promise<undefined>;
  /** DEL key [key ...]: how many keys were removed. An empty list rejects. */
  del(keys: Bins): Promise<number>;
  /** EXISTS key [key ...]: how many of the given keys exist (repeats count again). An empty list rejects. */
  exist(keys: Bins): Promise<number>;
  /** EXPIRE key seconds: whether a timeout was set. */
  expire(key: Bin, seconds: number): Promise<boolean>;
  /** QUIT: stops the client for good; later commands reject. */
  quit(): Promise<undefined>;

  // Sets

  /**
   * SADD key member [member ...]: how many members were new. Repeats are sent
   * as given. A single number as `members` throws; `[5]` adds the member "5".
   * An empty array rejects (server error).
   */
  sadd(key: Bin, members: Bins): Promise<number>;
  /** SMEMBERS key: every member as a Uint8Array (even when it is text); `[]` for a missing key. */
  smembers(key: Bin): Promise<Array<Uint8Array | undefined>>;
  /**
   * SMISMEMBER key member [member ...]. The result follows the shape of
   * `members`: an array gives an array of booleans, a single string or Buffer
   * one boolean. An empty array rejects (server error).
   */
  smismember(key: Bin, members: Bin[]): Promise<boolean[]>;
  smismember(key: Bin, members: string | Bytes): Promise<boolean>;

  // Hashes

  /** HGET key field: the value as text, or `null`. Rejects with "Parse Error: Could not convert to string." for bytes that are not UTF-8. */
  hget(key: Bin, field: Bin): Promise<string | null>;
  /** HGET key field: the value as bytes, or `undefined`. */
  hgetB(key: Bin, field: Bin): Promise<Uint8Array | undefined>;
  /** HEXISTS key field. */
  hexist(key: Bin, field: Bin): Promise<boolean>;
  /** HDEL key field: 1 when the field was removed, else 0. */
  hdel(key: Bin, field: Bin): Promise<number>;
  /** HINCRBY key field 1: the new value. */
  hincr(key: Bin, field: Bin): Promise<number>;
  /** HINCRBY key field incr (fractions truncated toward zero): the new value. */
  hincrby(key: Bin, field: Bin, incr: number): Promise<number>;
  /** HMGET key field [field ...]: text or `null` per field, in request order. An empty array rejects. */
  hmget(key: Bin, fields: Bin[]): Promise<Array<string | null>>;
  /** HMGET key field [field ...]: bytes or `undefined` per field, in request order. An empty array rejects. */
  hmgetB(key: Bin, fields: Bin[]): Promise<Array<Uint8Array | undefined>>;
  /** HSET key field value [...] (HMSET is never sent); of equal fields the last pair wins. An empty array rejects. */
  hmset(key: Bin, pairs: Pairs): Promise<undefined>;
  /**
   * - `hset(key, field, value)`: HSET key field value.
   * - `hset(key, field)` or `hset(key, field, null)`: HDEL key field.
   * - `hset(key, object)`: HSET of every property (arrays count as objects:
   *   their indices are the fields); properties holding `undefined` or `null`
   *   are left out; `value` plays no part. An object with nothing left rejects
   *   (server error).
   *
   * A field must be a string or a Buffer (a number throws).
   */
  hset(key: Bin, field: string | Bytes, value?: Bin | null): Promise<undefined>;
  hset<T extends FieldValues<T>>(key: Bin, fields: T, value?: Bin | null): Promise<undefined>;

  // Sorted sets

  /**
   * - one member (string or Buffer) and a score: ZADD key score member;
   * - `{ member: score }` (properties holding `undefined` or `null` are left
   *   out) or `[[member, score], ...]`, no score: one ZADD with every pair;
   * - one member and no score (or `null`): ZREM key member.
   *
   * Resolves the number of members added (or removed, for ZREM). A score given
   * with an object or a list rejects with `code` "InvalidArg" and the message
   * "A score can only be given with a single member"; nothing is sent.
   */
  zadd(key: Bin, members: ScoredMembers, score?: number | null): Promise<number>;
  /** As `zadd`, with NX: only new members are added (existing scores are left alone). */
  zaddNx(key: Bin, members: ScoredMembers, score?: number | null): Promise<number>;
  /** As `zadd`, with XX: only existing members are updated, so it resolves 0 unless it removes. */
  zaddXx(key: Bin, members: ScoredMembers, score?: number | null): Promise<number>;
  /** ZINCRBY key 1 member: the new score. */
  zincr(key: Bin, member: Bin): Promise<number>;
  /** ZINCRBY key incr member (note the order on the wire): the new score. */
  zincrby(key: Bin, member: Bin, incr: number): Promise<number>;
  /** ZREM key member [member ...]: how many members were removed. */
  zrem(key: Bin, members: Bins): Promise<number>;
  /** ZSCORE key member: the score (`Infinity` included), or `null`. */
  zscore(key: Bin, member: Bin): Promise<number | null>;
  /**
   * ZRANGEBYSCORE key min max [LIMIT offset count]: members as bytes, ascending.
   * `min`/`max` default to -inf/+inf; a string other than "+inf", "-inf", "+",
   * "-" or one starting with "(" or "[" is sent with a "[" in front (which the
   * server refuses). LIMIT is sent unless limit is -1 and offset 0. A limit or
   * offset string that is not a decimal integer rejects with the parser's
   * message alone (e.g. "invalid digit found in string"); nothing is sent.
   */
  zrangebyscore(key: Bin, options?: RangeOptions | null): Promise<Array<Uint8Array | undefined>>;
  /** ZRANGEBYSCORE ... WITHSCORES: `[member, score]` pairs, ascending. Options as `zrangebyscore`. */
  zrangebyscoreWithscore(key: Bin, options?: RangeOptions | null): Promise<Array<[Uint8Array | undefined, number]>>;
  /** ZREVRANGEBYSCORE key max min [LIMIT offset count]: members as bytes, descending. Options as `zrangebyscore`. */
  zrevrangebyscore(key: Bin, options?: RangeOptions | null): Promise<Array<Uint8Array | undefined>>;
  /** ZREVRANGEBYSCORE ... WITHSCORES: `[member, score]` pairs, descending. Options as `zrangebyscore`. */
  zrevrangebyscoreWithscore(key: Bin, options?: RangeOptions | null): Promise<Array<[Uint8Array | undefined, number]>>;

  // Streams

  /** XADD key * field value [...]: the id is chosen by the server and not returned. Empty `fields` rejects. */
  xadd(key: Bin, fields: Pairs): Promise<undefined>;
  /**
   * One XADD per entry, written as one pipelined batch (not a transaction);
   * `[]` sends nothing. The first refused entry rejects; the accepted ones stay.
   */
  xaddLi(key: Bin, entries: Pairs[]): Promise<undefined>;
  /** XACK key group id [id ...]; group and ids are sent as text (bytes that are not UTF-8 are replaced by U+FFFD). */
  xack(key: Bin, group: Bin, ids: Bins): Promise<undefined>;
  /** XDEL key id [id ...]. */
  xdel(key: Bin, ids: Bins): Promise<undefined>;
  /**
   * XREADGROUP GROUP group consumer [COUNT count] [BLOCK ms] [NOACK] STREAMS key >.
   * When the group (or the stream) does not exist, creates it with
   * XGROUP CREATE key group 0 MKSTREAM and reads once more, so the first read
   * delivers what the stream already holds. Resolves `[]` when nothing is new.
   * Negative counts throw; counts of 2^63 or more reject with
   * "Unknown Error: Unsigned integer too large."; a group or consumer that is
   * not UTF-8 rejects ("invalid utf-8 sequence of N bytes from index I").
   * While it blocks, later commands on the same connection wait behind it.
   */
  xnext(
    group: Bin,
    consumer: Bin,
    count: number | null | undefined,
    block: number | null | undefined,
    noack: boolean,
    key: Bin,
  ): Promise<StreamRead[]>;

  // Server-side functions

  /** FUNCTION LOAD REPLACE code: the library name. */
  fnload(code: Bin): Promise<string>;
  /**
   * FCALL name numkeys key... arg...; the reply is discarded. `keys` and `args`
   * must be arrays (`[]` when not needed). On a cluster the last key routes.
   */
  fcall(name: Bin, keys: Bin[], args: Bin[]): Promise<undefined>;
  /** FCALL_RO name numkeys key... arg...: only for functions flagged no-writes. */
  fcallR(name: Bin, keys: Bin[], args: Bin[]): Promise<undefined>;
  /** FCALL: the reply as text (integers as decimal text); `null` for nil or an empty array. */
  fstr(name: Bin, keys: Bin[], args: Bin[]): Promise<string | null>;
  /** FCALL_RO: as `fstr`. */
  fstrR(name: Bin, keys: Bin[], args: Bin[]): Promise<string | null>;
  /** FCALL: the reply as a number (strings are parsed); `null` for nil or an empty array. */
  fnum(name: Bin, keys: Bin[], args: Bin[]): Promise<number | null>;
  /** FCALL_RO: as `fnum`. */
  fnumR(name: Bin, keys: Bin[], args: Bin[]): Promise<number | null>;
  /** FCALL: 0/1, "0"/"1", "t"/"f", "true"/"false" and so on as a boolean (other text: non-empty is true); `null` for nil or an empty array. */
  fbool(name: Bin, keys: Bin[], args: Bin[]): Promise<boolean | null>;
  /** FCALL_RO: as `fbool`. */
  fboolR(name: Bin, keys: Bin[], args: Bin[]): Promise<boolean | null>;
  /** FCALL: a string reply as bytes; `null` for nil or an empty array, `undefined` for any other reply. */
  fbin(name: Bin, keys: Bin[], args: Bin[]): Promise<Uint8Array | undefined | null>;
  /** FCALL_RO: as `fbin`. */
  fbinR(name: Bin, keys: Bin[], args: Bin[]): Promise<Uint8Array | undefined | null>;
}
