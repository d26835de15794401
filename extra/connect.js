'use strict';
// connect(target): a redis:// or rediss:// URL, or an object, turned into
// the arguments of conn. Errors carry code "InvalidArg" and name the part at
// fault; no message ever holds a password, nor the URL, which may hold one.

const native = require('../addon.js');

const { conn, Server } = native;
// The add-on's own sentinel(), not the entry point's: no require circle.
const extraNative = native[Symbol.for('kesta.extra')];

const DEFAULT_HOST = '127.0.0.1';
const DEFAULT_PORT = 6379;

// The keys connect reads itself; every other key is one of conn's options,
// which conn checks (an unknown one throws naming it).
const TARGET_KEYS = new Set(['host', 'port', 'cluster', 'sentinel', 'username', 'password', 'database', 'protocol']);

// Query keys of a URL: conn's fifth argument and its scalar options.
const QUERY_KEYS = new Set(['protocol', 'name', 'connectTimeout', 'commandTimeout', 'keepAlive', 'pingInterval', 'keyPrefix']);

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function isPlainObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function checkPort(port, where) {
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw invalid(`connect: ${where} must be an integer from 0 to 65535`);
  }
  return port;
}

function checkHost(host, where) {
  if (typeof host !== 'string' || host === '') throw invalid(`connect: ${where} must be a non-empty string`);
  return host;
}

function checkDatabase(database) {
  if (database === undefined || database === null) return undefined;
  if (!Number.isInteger(database) || database < 0 || database > 255) {
    throw invalid('connect: `database` must be an integer from 0 to 255');
  }
  return database;
}

function checkProtocol(protocol) {
  if (protocol === undefined || protocol === null) return undefined;
  if (protocol !== 2 && protocol !== 3) throw invalid('connect: `protocol` must be 2 or 3');
  return protocol;
}

// The user or password of a URL, percent-decoded; the value never shows.
function decodeCredential(text, what) {
  if (text === '') return undefined;
  try {
    return decodeURIComponent(text);
  } catch {
    throw invalid(`connect: the ${what} in the URL is not valid percent-encoding`);
  }
}

// The user and password of the user information: split at its first ':'.
function credentials(userInfo) {
  if (userInfo === undefined) return { username: undefined, password: undefined };
  const colon = userInfo.indexOf(':');
  const user = colon < 0 ? userInfo : userInfo.slice(0, colon);
  const password = colon < 0 ? '' : userInfo.slice(colon + 1);
  return { username: decodeCredential(user, 'user name'), password: decodeCredential(password, 'password') };
}

function queryValue(key, text) {
  if (key === 'name' || key === 'keyPrefix') return text;
  if (key === 'protocol') {
    if (text !== '2' && text !== '3') throw invalid('connect: the URL query key `protocol` must be 2 or 3');
    return Number(text);
  }
  if ((key === 'keepAlive' || key === 'pingInterval') && text === 'false') return false;
  if (!/^[0-9]+$/.test(text)) {
    throw invalid(`connect: the URL query key \`${key}\` must be an integer of milliseconds`);
  }
  return Number(text);
}

// The user information is everything before the last '@' of the part after
// "//", read here before any parsing, so that no later step (the URL parser,
// a query key named in an error) ever sees a byte of it. An '@' that could
// end it as well as belong to a path or query is refused without showing
// either side: unencoded '/', '?' or '#' before the last '@'.
function splitUserInfo(rest) {
  const at = rest.lastIndexOf('@');
  if (at < 0) return { userInfo: undefined, hostAndRest: rest };
  const userInfo = rest.slice(0, at);
  if (/[/?#\\]/.test(userInfo)) {
    throw invalid(
      "connect: the URL's user name or password holds '/', '?', '#' or '\\', or its path or query holds '@'; " +
        'percent-encode them (%2F, %3F, %23, %5C, %40)',
    );
  }
  return { userInfo, hostAndRest: rest.slice(at + 1) };
}

function fromUrl(text) {
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(text);
  if (!scheme) throw invalid('connect: the URL has no scheme; expected redis:// or rediss://');
  const name = scheme[1].toLowerCase();
  if (name !== 'redis' && name !== 'rediss') {
    throw invalid(`connect: the URL scheme must be redis or rediss, not ${JSON.stringify(name.slice(0, 20))}`);
  }
  if (!/^[a-z]+:\/\//i.test(text)) throw invalid('connect: the URL must start with redis:// or rediss://');
  const { userInfo, hostAndRest } = splitUserInfo(text.slice(scheme[0].length + 2));
  let url;
  try {
    url = new URL(`${name}://${hostAndRest}`);
  } catch {
    throw invalid('connect: the URL is malformed (its host or port does not parse)');
  }
  if (url.hash !== '') throw invalid('connect: the URL must not have a fragment (#...)');
  const host = url.hostname === '' ? DEFAULT_HOST : url.hostname.replace(/^\[(.*)\]$/, '$1');
  const port = url.port === '' ? DEFAULT_PORT : Number(url.port);
  let database;
  if (url.pathname !== '' && url.pathname !== '/') {
    const digits = /^\/([0-9]{1,3})\/?$/.exec(url.pathname);
    if (!digits || Number(digits[1]) > 255) {
      throw invalid('connect: the URL path must be a database number from 0 to 255');
    }
    database = Number(digits[1]);
  }
  const options = {};
  let protocol;
  for (const key of new Set(url.searchParams.keys())) {
    if (!QUERY_KEYS.has(key)) {
      throw invalid(`connect: unknown URL query key ${JSON.stringify(key.slice(0, 40))}; known: ${[...QUERY_KEYS].join(', ')}`);
    }
    const values = url.searchParams.getAll(key);
    if (values.length > 1) throw invalid(`connect: the URL query key \`${key}\` is given more than once`);
    const value = queryValue(key, values[0]);
    if (key === 'protocol') protocol = value;
    else options[key] = value;
  }
  if (name === 'rediss') options.tls = true;
  return {
    server: Server.hostPort(host, port),
    ...credentials(userInfo),
    database,
    protocol,
    options,
  };
}

function clusterNodes(nodes) {
  if (!Array.isArray(nodes) || nodes.length === 0) {
    throw invalid('connect: `cluster` must be a non-empty array of [host, port] pairs');
  }
  return nodes.map((node, i) => {
    if (!Array.isArray(node) || node.length < 2) throw invalid(`connect: \`cluster[${i}]\` must be a [host, port] pair`);
    return [checkHost(node[0], `\`cluster[${i}]\`'s host`), checkPort(node[1], `\`cluster[${i}]\`'s port`)];
  });
}

function sentinelServer(sentinel) {
  if (!isPlainObject(sentinel)) {
    throw invalid('connect: `sentinel` must be an object { nodes, masterName, username, password, tls, role }');
  }
  const factory = extraNative?.sentinel;
  if (typeof factory !== 'function') throw invalid('connect: Sentinel deployments are not available in this build');
  const { nodes, masterName, ...options } = sentinel;
  return factory(nodes, masterName, options);
}

function fromObject(target) {
  const options = {};
  for (const key of Object.keys(target)) {
    if (!TARGET_KEYS.has(key) && target[key] !== undefined) options[key] = target[key];
  }
  const { host, port, cluster, sentinel } = target;
  const kinds = [host !== undefined || port !== undefined, cluster !== undefined, sentinel !== undefined];
  if (kinds.filter(Boolean).length > 1) {
    throw invalid('connect: give one of `host`/`port`, `cluster` and `sentinel`, not several');
  }
  let server;
  if (cluster !== undefined) {
    server = Server.cluster(clusterNodes(cluster));
  } else if (sentinel !== undefined) {
    server = sentinelServer(sentinel);
  } else {
    server = Server.hostPort(
      host === undefined ? DEFAULT_HOST : checkHost(host, '`host`'),
      port === undefined ? DEFAULT_PORT : checkPort(port, '`port`'),
    );
  }
  return {
    server,
    username: target.username,
    password: target.password,
    database: checkDatabase(target.database),
    protocol: checkProtocol(target.protocol),
    options,
  };
}

// Resolves a Kesta object exactly as conn would with the same settings.
function connect(target) {
  let made;
  if (typeof target === 'string') made = fromUrl(target);
  else if (isPlainObject(target)) made = fromObject(target);
  else throw invalid('connect: the target must be a redis:// or rediss:// URL or an object');
  const { server, username, password, database, protocol, options } = made;
  // No options at all is conn without its sixth argument, defaults and all.
  const sixth = Object.keys(options).length === 0 ? undefined : options;
  return conn(server, username, password, database, protocol, sixth);
}

module.exports = { connect };
