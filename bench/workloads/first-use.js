'use strict';
// A new client's first use of many commands: connect, then each of 153
// different commands once, all in flight together, then quit. Kesta looks up
// each name's table entry on first use (the calls behind a lookup wait for
// it, and the names they need join the same question); the peers send at
// once. Each command gets the one bench key as its only argument: most
// answer with an error (a use all the same), none touches another key.

const KEY = 'bench:first-use:k';
const NAMES = [
  'APPEND', 'BITCOUNT', 'BITFIELD', 'BITFIELD_RO', 'BITPOS', 'COPY', 'DECR', 'DECRBY', 'DEL',
  'DUMP', 'EXISTS', 'EXPIRE', 'EXPIREAT', 'EXPIRETIME', 'GEOADD', 'GEODIST', 'GEOHASH', 'GEOPOS',
  'GEORADIUS', 'GEORADIUS_RO', 'GEORADIUSBYMEMBER', 'GEORADIUSBYMEMBER_RO', 'GEOSEARCH',
  'GEOSEARCHSTORE', 'GET', 'GETBIT', 'GETDEL', 'GETEX', 'GETRANGE', 'GETSET', 'HDEL', 'HEXISTS',
  'HGET', 'HGETALL', 'HINCRBY', 'HINCRBYFLOAT', 'HKEYS', 'HLEN', 'HMGET', 'HMSET', 'HRANDFIELD',
  'HSCAN', 'HSET', 'HSETNX', 'HSTRLEN', 'HVALS', 'INCR', 'INCRBY', 'INCRBYFLOAT', 'LCS', 'LINDEX',
  'LINSERT', 'LLEN', 'LMOVE', 'LPOP', 'LPOS', 'LPUSH', 'LPUSHX', 'LRANGE', 'LREM', 'LSET', 'LTRIM',
  'MGET', 'MOVE', 'MSET', 'MSETNX', 'PERSIST', 'PEXPIRE', 'PEXPIREAT', 'PEXPIRETIME', 'PFADD',
  'PFCOUNT', 'PFMERGE', 'PSETEX', 'PTTL', 'RENAME', 'RENAMENX', 'RPOP', 'RPOPLPUSH', 'RPUSH',
  'RPUSHX', 'SADD', 'SCARD', 'SDIFF', 'SDIFFSTORE', 'SET', 'SETBIT', 'SETEX', 'SETNX', 'SETRANGE',
  'SINTER', 'SINTERSTORE', 'SISMEMBER', 'SMEMBERS', 'SMISMEMBER', 'SMOVE', 'SORT_RO', 'SPOP',
  'SRANDMEMBER', 'SREM', 'SSCAN', 'STRLEN', 'SUBSTR', 'SUNION', 'SUNIONSTORE', 'TOUCH', 'TTL',
  'TYPE', 'UNLINK', 'XACK', 'XADD', 'XAUTOCLAIM', 'XCLAIM', 'XDEL', 'XLEN', 'XPENDING', 'XRANGE',
  'XREVRANGE', 'XSETID', 'XTRIM', 'ZADD', 'ZCARD', 'ZCOUNT', 'ZDIFFSTORE', 'ZINCRBY',
  'ZINTERSTORE', 'ZLEXCOUNT', 'ZMSCORE', 'ZPOPMAX', 'ZPOPMIN', 'ZRANDMEMBER', 'ZRANGE',
  'ZRANGEBYLEX', 'ZRANGEBYSCORE', 'ZRANGESTORE', 'ZRANK', 'ZREM', 'ZREMRANGEBYLEX',
  'ZREMRANGEBYRANK', 'ZREMRANGEBYSCORE', 'ZREVRANGE', 'ZREVRANGEBYLEX', 'ZREVRANGEBYSCORE',
  'ZREVRANK', 'ZSCAN', 'ZSCORE', 'ZUNIONSTORE', 'PING', 'ECHO', 'TIME', 'DBSIZE', 'LASTSAVE',
  'RANDOMKEY',
];

async function oneClient(client) {
  const fresh = await client.fresh();
  await Promise.all(NAMES.map((name) => fresh.command(name, KEY).catch(() => null)));
  await fresh.close();
}

module.exports = {
  name: 'first-use',
  title: 'a new client making each of 153 different commands once',
  unit: 'clients',
  counts: {clients: 40},
  fixed: {warmup: 2},
  async setup(raw) {
    await raw.command('DEL', KEY);
  },
  async prepare(client, p) {
    for (let i = 0; i < p.warmup; i += 1) await oneClient(client);
  },
  async run(client, p) {
    for (let i = 0; i < p.clients; i += 1) await oneClient(client);
    return p.clients;
  },
};
