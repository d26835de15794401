// Type declarations for `kesta/extra`: what Redis offers beyond the typed
// methods of `kesta`, as functions that take a Kesta object first.

import type { Kesta, KestaError, Server, TlsOptions } from './index';

export type { Kesta, KestaError, Server };

/** A command's argument: a string, a number (its shortest round-trip decimal text), a bigint (its decimal digits) or bytes. */
export type CommandArg = string | number | bigint | Uint8Array;

/**
 * A reply by its wire type: strings (or Uint8Array when not valid UTF-8), numbers, BigInt past 2^53 - 1 and for
 * big numbers, booleans, null, arrays (also for sets), objects without a prototype for maps, and an `Error` for an
 * error element inside an array.
 */
export type Reply =
  | string
  | Uint8Array
  | number
  | bigint
  | boolean
  | null
  | KestaError
  | Reply[]
  | { [key: string]: Reply };

/** Like Reply, with every string as bytes. */
export type ReplyB =
  | Uint8Array
  | number
  | bigint
  | boolean
  | null
  | KestaError
  | ReplyB[]
  | { [key: string]: ReplyB };

/**
 * Sends any command and resolves its reply. In a cluster it is routed by the server's command table. Throws
 * (code "InvalidArg") for an argument of another type, a missing name, or a command that would change the shared
 * connection (SELECT, AUTH, MULTI, SUBSCRIBE, ...).
 */
export declare function command<T = Reply>(client: Kesta, name: string, ...args: CommandArg[]): Promise<T>;

/** command, with every string of the reply as a Uint8Array. */
export declare function commandB<T = ReplyB>(client: Kesta, name: string, ...args: CommandArg[]): Promise<T>;

/**
 * MULTI, the commands and EXEC written together on the client's connection. Resolves one entry per command: its
 * reply, or an `Error` for a command that failed inside EXEC (the others were applied). A command refused while
 * queuing rejects the whole call with the server's EXECABORT text (nothing applied). In a cluster every key must
 * hash to one slot. An empty list resolves [] with nothing sent. WATCH is not offered.
 */
export declare function transaction<T extends Reply[] = Reply[]>(
  client: Kesta,
  commands: ReadonlyArray<readonly [string, ...CommandArg[]]>,
): Promise<T>;

/** What `scan` and `scanB` take: SCAN's MATCH, COUNT (a hint of keys per call) and TYPE. */
export interface ScanOptions {
  match?: string | Uint8Array;
  count?: number;
  /** A type name as TYPE gives it: "string", "hash", "list", "set", "zset", "stream". */
  type?: string;
}

/** What the HSCAN, SSCAN and ZSCAN iterators take. */
export interface KeyScanOptions {
  match?: string | Uint8Array;
  count?: number;
}

/**
 * Every key, by SCAN followed to cursor 0; in a cluster on every master. A key present for the whole iteration is
 * yielded at least once (twice is possible when a master is replaced meanwhile). Leaving the loop stops the calls.
 * Keys that are not UTF-8 come as text with U+FFFD: use scanB for their bytes.
 */
export declare function scan(client: Kesta, options?: ScanOptions): AsyncIterableIterator<string>;
/** scan, with every key as its bytes. */
export declare function scanB(client: Kesta, options?: ScanOptions): AsyncIterableIterator<Uint8Array>;
/** Every [field, value] of a hash, by HSCAN. */
export declare function hscan(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<[string, string]>;
export declare function hscanB(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<[Uint8Array, Uint8Array]>;
/** Every member of a set, by SSCAN. */
export declare function sscan(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<string>;
export declare function sscanB(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<Uint8Array>;
/** Every [member, score] of a sorted set, by ZSCAN; the score a number as zscore gives it. */
export declare function zscan(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<[string, number]>;
export declare function zscanB(client: Kesta, key: string | Uint8Array, options?: KeyScanOptions): AsyncIterableIterator<[Uint8Array, number]>;

/** A Lua script made by `script`: each call sends EVALSHA (EVALSHA_RO), and EVAL (EVAL_RO) on NOSCRIPT. */
export interface Script {
  /** The SHA-1 of the source, in lower-case hex. */
  readonly sha: string;
  /** Runs the script; the reply as `command` gives it. In a cluster every key must hash to one slot. */
  call<T = Reply>(keys?: ReadonlyArray<CommandArg>, args?: ReadonlyArray<CommandArg>): Promise<T>;
  /** call, with every string of the reply as a Uint8Array. */
  callB<T = ReplyB>(keys?: ReadonlyArray<CommandArg>, args?: ReadonlyArray<CommandArg>): Promise<T>;
  /** call as a read-only script (EVALSHA_RO): the server refuses writes; may be sent again after a lost reply. */
  callRO<T = Reply>(keys?: ReadonlyArray<CommandArg>, args?: ReadonlyArray<CommandArg>): Promise<T>;
}

/** A script whose SHA-1 is computed here: nothing is sent until it is called. */
export declare function script(client: Kesta, source: string | Uint8Array): Script;
import type { ConnOptions, ClientEvent } from './index';

export type { ConnOptions, ClientEvent };

/** A channel, pattern or shard channel name: text (sent as UTF-8) or bytes. */
export type TopicName = string | Uint8Array;

/** What a subscription holds; at least one name in all for `subscribe`. */
export interface Topics {
  channels?: TopicName[];
  /** Glob-style patterns, as PSUBSCRIBE takes them. */
  patterns?: TopicName[];
  /** Shard channels (SSUBSCRIBE); on a cluster each at the master of its slot, following the slot when it moves. */
  shardChannels?: TopicName[];
}

/** One message, as a listener receives it; `Message<Uint8Array>` with `bytes: true`. */
export interface Message<M extends string | Uint8Array = string | Uint8Array> {
  /** The channel's text (bytes that are not UTF-8 become U+FFFD). */
  channel: string;
  /**
   * A string when the bytes are valid UTF-8, else a Uint8Array (never a Buffer); always a Uint8Array with `bytes: true`.
   * A payload the server sent as a number or boolean comes as its text ("42", "1.5", "true"); a null or aggregate one is dropped.
   */
  message: M;
  /** The pattern that matched, for a pattern message; else undefined. */
  pattern: string | undefined;
  /** True for a shard-channel message. */
  shard: boolean;
}

export interface SubscribeOptions {
  /** Every message as a Uint8Array. */
  bytes?: boolean;
  /** Gets what a listener (or onResubscribe) throws; without it, the error is raised as an uncaught exception. Delivery goes on either way. */
  onError?: (error: unknown) => void;
  /** Called each time a new subscriber connection holds every name again after a lost one, and each time a cluster's shard channel is subscribed again at its slot's new owner; messages published meanwhile are lost. */
  onResubscribe?: () => void;
  /** Bytes of undelivered messages held for the client before its subscriber connection stops reading (default 64 MiB; the client's largest value given wins). */
  maxPending?: number;
}

/** What subscribe() resolves: the names one listener holds on the client's subscriber connection. */
export interface Subscription {
  /** Holds more names; resolves once the server confirmed them. Bad topics throw InvalidArg at once. */
  add(topics: Topics): Promise<void>;
  /** Gives names up; resolves once the server confirmed (at once when another subscription still holds them). Bad topics throw InvalidArg at once. */
  remove(topics: Topics): Promise<void>;
  /** Gives up everything this subscription holds; the last one closes the subscriber connection. */
  close(): Promise<void>;
  /** What it holds now, as given. */
  readonly topics: { channels: TopicName[]; patterns: TopicName[]; shardChannels: TopicName[] };
  /** Resolves after close() or the client's quit(); rejects (already marked handled) when the subscriber connection's reconnection gives up. */
  readonly closed: Promise<void>;
}

/**
 * Subscribes `listener` to `topics` on a subscriber connection of the client's
 * own (opened with its handshake and options; its commands are not affected).
 * Resolves once the server confirmed every name; rejects with the server's
 * error (for instance NOPERM) leaving nothing subscribed. Publishing is an
 * ordinary command on any client.
 * @throws synchronously, with `code` "InvalidArg", on bad arguments: topics,
 * listener, or an option that is unknown or of the wrong type.
 */
export function subscribe(
  client: Kesta,
  topics: Topics,
  listener: (message: Message<Uint8Array>) => void,
  options: SubscribeOptions & { bytes: true },
): Promise<Subscription>;
export function subscribe(
  client: Kesta,
  topics: Topics,
  listener: (message: Message) => void,
  options?: SubscribeOptions,
): Promise<Subscription>;
/** The nodes and settings of a Sentinel deployment, for `connect`. */
export interface SentinelTarget {
  nodes: Array<[string, number]>;
  masterName: string;
  /** Credentials and TLS of the sentinels themselves. */
  username?: string;
  password?: string;
  tls?: ConnOptions['tls'];
  role?: 'master' | 'replica';
}

/** Settings every target object of `connect` may carry: the data nodes' and conn's options. */
export interface TargetSettings extends ConnOptions {
  username?: string;
  password?: string;
  /** 0 to 255. */
  database?: number;
  /** 2 or 3 (the default). */
  protocol?: 2 | 3;
}

/** One server: host 127.0.0.1 and port 6379 unless given. */
export interface HostTarget extends TargetSettings {
  host?: string;
  port?: number;
  cluster?: never;
  sentinel?: never;
}
/** A Redis Cluster, given by some or all of its nodes. */
export interface ClusterTarget extends TargetSettings {
  cluster: Array<[string, number]>;
  host?: never;
  port?: never;
  sentinel?: never;
}
/** A deployment behind sentinels. */
export interface SentinelDeployment extends TargetSettings {
  sentinel: SentinelTarget;
  host?: never;
  port?: never;
  cluster?: never;
}

/**
 * Connects as `conn` would, from `redis://[user[:password]@]host[:port][/database]`
 * (or `rediss://`, TLS with verification; query keys protocol, name, connectTimeout,
 * commandTimeout, keepAlive, pingInterval) or from an object.
 * @throws synchronously, code "InvalidArg", naming the part at fault; never showing a password.
 */
export declare function connect(target: string | HostTarget | ClusterTarget | SentinelDeployment): Promise<Kesta>;

/** The third argument of `sentinel`: how to reach the sentinels themselves, and which node to serve. */
export interface SentinelOptions {
  /** ACL user on the sentinels. Needs `password`. */
  username?: string;
  /** The sentinels' password (`requirepass`, or the ACL user's). */
  password?: string;
  /** TLS to the sentinels, with the shapes of `ConnOptions.tls`. */
  tls?: boolean | TlsOptions;
  /** 'master' (default) serves reads and writes; 'replica' reads from a healthy replica chosen at random. */
  role?: 'master' | 'replica';
}

/**
 * A deployment behind sentinels: `conn` asks the sentinels in order for the
 * master named `masterName` and follows it through failovers. `nodes` are
 * the sentinels as `[host, port]` pairs; the data nodes' credentials,
 * database and options are `conn`'s own. Throws InvalidArg on bad shapes.
 */
export function sentinel(
  nodes: ReadonlyArray<readonly [string, number]>,
  masterName: string,
  options?: SentinelOptions,
): Server;

/** What a client's cache (conn's `cache`) holds and has done; every count 0 for a client without one. */
export interface CacheStats {
  /** Reads answered from the cache, without the server. */
  hits: number;
  /** Reads the cache could answer that went to the server. */
  misses: number;
  entries: number;
  /** Keys, values and bookkeeping, at most `maxBytes` once replies have settled. */
  bytes: number;
  /** Entries dropped for room or past their `ttl`. */
  evictions: number;
  /** Entries dropped because their key may have changed: the server said so, this client wrote it, or the connection that tracked it was lost. */
  invalidations: number;
}

/** Reads the counts of `client`'s cache at once. Throws (code "InvalidArg") for anything but a Kesta object. */
export declare function cacheStats(client: Kesta): CacheStats;
