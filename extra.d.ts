// Type declarations for `kesta/extra`: what Redis offers beyond the typed
// methods of `kesta`, as functions that take a Kesta object first.

import type { Kesta, KestaError, Server, TlsOptions } from './index';

export type { Kesta, KestaError, Server };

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
