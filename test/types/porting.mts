// Compiled (never run) by test/js/package.test.js: the generic replies, the
// scan iterators, scripts and a listener typed by `bytes`.
import {
  command,
  commandB,
  transaction,
  scan,
  scanB,
  hscan,
  sscanB,
  zscan,
  script,
  subscribe,
  type Kesta,
  type Message,
  type Reply,
} from 'kesta/extra';

declare const client: Kesta;

const n: number = await command<number>(client, 'INCR', 'n');
const any: Reply = await command(client, 'GET', 'k');
const raw: Uint8Array = await commandB<Uint8Array>(client, 'GET', 'k');
const [ok, count] = await transaction<[string, number]>(client, [['SET', 'a', 1], ['INCR', 'a']]);
// @ts-expect-error a transaction's entries are replies
await transaction<[Date]>(client, []);

for await (const key of scan(client, { match: 'user:*', count: 100, type: 'hash' })) key.toUpperCase();
for await (const key of scanB(client)) key.byteLength;
for await (const [field, value] of hscan(client, 'h', { match: 'f*' })) field.concat(value);
for await (const member of sscanB(client, 's')) member.byteLength;
for await (const [member, score] of zscan(client, 'z')) member.concat(String(score.toFixed(1)));
// @ts-expect-error TYPE is SCAN's alone
hscan(client, 'h', { type: 'hash' });
// @ts-expect-error a count is a number
scan(client, { count: '10' });

const counter = script(client, "return redis.call('INCR', KEYS[1])");
const sha: string = counter.sha;
const next: number = await counter.call<number>(['n']);
const back: Reply = await counter.callRO(['n'], [1, 'x']);
const bytes: Uint8Array = await counter.callB<Uint8Array>([], []);

await subscribe(client, { channels: ['c'] }, (message) => {
  const payload: Uint8Array = message.message;
  void payload;
}, { bytes: true });
await subscribe(client, { channels: ['c'] }, (message) => {
  // @ts-expect-error text or bytes without `bytes: true`
  const payload: Uint8Array = message.message;
  const either: string | Uint8Array = message.message;
  void payload;
  void either;
});
const listener = (message: Message) => void message.channel;
await subscribe(client, { patterns: ['p*'] }, listener, { bytes: true, onError: () => {} });

void [n, any, raw, ok, count, sha, next, back, bytes];
