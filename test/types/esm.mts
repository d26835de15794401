// Compiled (never run) by test/js/package.test.js: the declarations as an
// ES module user sees them, named and default imports.
import kesta, { conn, Server, Kesta, type KestaError } from 'kesta';

interface Point {
  x: number;
  y: number;
}

const client: Kesta = await kesta.conn(kesta.Server.hostPort('127.0.0.1', 6379), null, null, 0, 3);
const point: Point = { x: 1, y: 2 };
await client.hset('point', point);
// @ts-expect-error a property that is not an argument
await client.hset('point', { at: new Date() });
// @ts-expect-error a single number is no list of keys
await client.del(5);
const other: Kesta = await conn(Server.cluster([['127.0.0.1', 7000]]));
const failure: KestaError | undefined = undefined;
void other;
void failure;
// @ts-expect-error a plain object is no Server
await conn({ host: '127.0.0.1', port: 6379 });
const watched = await conn(Server.hostPort('127.0.0.1', 6379), null, null, null, null, {
  callStack: true,
  onEvent: (event) => {
    if (event.type === 'reconnecting') void (event.attempt + event.delay);
    if (event.type === 'stop') void event.error?.address;
    if (event.type === 'topology') void event.masters;
  },
});
void watched;
