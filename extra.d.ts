// Type declarations for `kesta/extra`: what Redis offers beyond the typed
// methods of `kesta`, as functions that take a Kesta object first.

import type { Kesta, KestaError, Server } from './index';

export type { Kesta, KestaError, Server };

import type { ConnOptions, ClientEvent } from './index';

export type { ConnOptions, ClientEvent };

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
