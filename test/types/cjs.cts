// Compiled (never run) by test/js/package.test.js: the declarations as a
// CommonJS user sees them.
import kesta = require('kesta');
import { conn, Server, type Kesta, type KestaError } from 'kesta';
import { sentinel, type SentinelOptions } from 'kesta/extra';

interface User {
  name: string;
  visits: number;
  note?: string | null;
}

async function main(): Promise<void> {
  const client: Kesta = await conn(Server.hostPort('127.0.0.1', 6379));
  const secure: Kesta = await conn(Server.hostPort('127.0.0.1', 6380), null, null, null, 3, {
    tls: { ca: [new Uint8Array([45]), 'pem'], servername: 'redis.example', rejectUnauthorized: true },
    connectTimeout: 2000,
    commandTimeout: 500,
    reconnect: { attempts: Infinity, minDelay: 10, maxDelay: 1000 },
    keepAlive: false,
    pingInterval: 5000,
    name: 'worker',
  });
  void secure;
  const watched: SentinelOptions = { username: 'watcher', password: 'pw', tls: false, role: 'replica' };
  const behind: Kesta = await conn(sentinel([['127.0.0.1', 26379]], 'main', watched), null, 'data-pw');
  void behind;
  const user: User = { name: 'ada', visits: 3 };
  await client.hset('user:1', user);
  await client.hset('user:1', 'name', 'grace');
  await client.hset('user:1', new Uint8Array([110, 97, 109, 101]));
  const bytes: Uint8Array | undefined = await client.getB('k');
  const same: typeof kesta.conn = conn;
  void bytes;
  void same;
  try {
    await client.get('k');
  } catch (error) {
    const failure = error as KestaError;
    const code: string = failure.code;
    void code;
  }
}
void main;
