'use strict';
// TLS on servers of this file's own, with certificates made for the run:
// every result form over TLS, each way verification refuses a server, the
// servername that mends a name mismatch, mutual TLS, and a client and a
// server that do not speak the same thing.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');

const env = require('../helpers/env');
const { makePki, startTlsServer, cli } = require('../../support/tls');

const { conn, Kesta, Server } = env.addon;
const { uniqueKey } = env;
const bounded = { timeout: 60_000 };
// Every refusal must come well inside this (never a hang).
const CONNECT_TIMEOUT = 3_000;

const at = (port) => Server.hostPort('127.0.0.1', port);
const connect = (port, options, protocol) =>
  conn(at(port), undefined, undefined, undefined, protocol, options);

// Rejects with one message naming the kind; resolves how long it took.
async function refused(call, pattern) {
  const started = Date.now();
  await assert.rejects(call, (error) => {
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, pattern);
    return true;
  });
  return Date.now() - started;
}

describe('TLS', bounded, () => {
  let pki;
  const servers = {};

  before(async () => {
    pki = await makePki();
    [servers.main, servers.named, servers.expired, servers.mutual] = await Promise.all([
      startTlsServer(pki),
      startTlsServer(pki, { cert: 'named' }),
      startTlsServer(pki, { cert: 'expired' }),
      startTlsServer(pki, { authClients: true }),
    ]);
  });

  after(async () => {
    await Promise.all(Object.values(servers).map((server) => server.stop()));
    pki?.remove();
  });

  for (const protocol of [2, 3]) {
    test(`every result form over TLS (RESP${protocol})`, async () => {
      const client = await connect(servers.main.port, { tls: { ca: pki.ca } }, protocol);
      assert.ok(client instanceof Kesta);
      const key = uniqueKey('tls');
      assert.equal(await client.set(key, 'text'), undefined);
      assert.equal(await client.get(key), 'text');
      assert.deepEqual(await client.getB(key), new Uint8Array(Buffer.from('text')));
      assert.equal(await client.exist([key, `${key}:none`]), 1);
      assert.equal(await client.expire(key, 100), true);
      assert.equal(await client.hincrby(`${key}:h`, 'f', 5), 5);
      assert.deepEqual(await client.hmget(`${key}:h`, ['f', 'none']), ['5', null]);
      assert.equal(await client.zincrby(`${key}:z`, 'm', 1.5), 1.5);
      assert.equal(await client.zscore(`${key}:z`, 'none'), null);
      assert.deepEqual(await client.zrangebyscoreWithscore(`${key}:z`),
        [[new Uint8Array(Buffer.from('m')), 1.5]]);
      assert.equal(await client.sadd(`${key}:s`, ['a']), 1);
      assert.deepEqual(await client.smembers(`${key}:s`), [new Uint8Array(Buffer.from('a'))]);
      await client.xaddLi(`${key}:x`, [[['f', 'v']], [['g', 'w']]]);
      const read = await client.xnext('g', 'c', 10, null, false, `${key}:x`);
      assert.equal(read.length, 1);
      assert.equal(read[0][1].length, 2);
      // A large value crosses many TLS records each way.
      const big = Buffer.alloc(3 << 20, 7);
      await client.set(`${key}:big`, big);
      assert.deepEqual(Buffer.from(await client.getB(`${key}:big`)), big);
      assert.equal(await client.del([key, `${key}:h`, `${key}:z`, `${key}:s`, `${key}:x`, `${key}:big`]), 6);
      await client.quit();
    });
  }

  test('tls: true verifies against SSL_CERT_FILE', async () => {
    // The variable is read when conn is called.
    const saved = process.env.SSL_CERT_FILE;
    process.env.SSL_CERT_FILE = pki.file('ca.pem');
    try {
      const client = await connect(servers.main.port, { tls: true });
      assert.equal(await client.get(uniqueKey('none')), null);
      await client.quit();
    } finally {
      if (saved === undefined) delete process.env.SSL_CERT_FILE;
      else process.env.SSL_CERT_FILE = saved;
    }
  });

  test('verification refuses each bad server with the verifier\'s reason, in time', async () => {
    const cases = [
      ['a CA that signed nothing', servers.main, { ca: pki.otherCa },
        /^IO Error: .*TLS handshake failed: certificate verify failed \((self-signed certificate in certificate chain|unable to get local issuer certificate)\)/],
      ['an expired certificate', servers.expired, { ca: pki.ca },
        /^IO Error: .*TLS handshake failed: certificate verify failed \(certificate has expired\)/],
      ['a certificate for another address', servers.named, { ca: pki.ca },
        /^IO Error: .*TLS handshake failed: certificate verify failed \(IP address mismatch\)/],
      ['a servername the certificate lacks', servers.main, { ca: pki.ca, servername: 'other.kesta.test' },
        /^IO Error: .*TLS handshake failed: certificate verify failed \(hostname mismatch\)/],
    ];
    for (const [what, server, tls, pattern] of cases) {
      const took = await refused(connect(server.port, { tls, connectTimeout: CONNECT_TIMEOUT }), pattern);
      assert.ok(took < CONNECT_TIMEOUT + 2_000, `${what}: ${took} ms`);
    }
  });

  test('servername set to the certificate\'s name mends the mismatch', async () => {
    const client = await connect(servers.named.port, { tls: { ca: pki.ca, servername: 'redis.kesta.test' } });
    assert.equal(await client.get(uniqueKey('none')), null);
    await client.quit();
  });

  test('rejectUnauthorized: false connects to a server no check would pass', async () => {
    const client = await connect(servers.expired.port, { tls: { rejectUnauthorized: false } });
    assert.equal(await client.get(uniqueKey('none')), null);
    await client.quit();
  });

  test('mutual TLS: refused without a client certificate, served with one', async () => {
    const took = await refused(
      connect(servers.mutual.port, { tls: { ca: pki.ca }, connectTimeout: CONNECT_TIMEOUT }),
      /^IO Error: .*(TLS|Connection closed|reset)/,
    );
    assert.ok(took < CONNECT_TIMEOUT, `${took} ms`);
    const client = await connect(servers.mutual.port,
      { tls: { ca: [pki.otherCa, pki.ca], cert: Buffer.from(pki.clientCert), key: pki.clientKey } });
    const key = uniqueKey('mtls');
    await client.set(key, 'v');
    assert.equal(await client.get(key), 'v');
    await client.quit();
  });

  test('a key that does not match, or is encrypted, is a configuration error', async () => {
    const keys = [
      [fs.readFileSync(pki.file('server.key'), 'utf8'), /^Config Error: TLS option key: key values mismatch\.$/],
      // Never a passphrase prompt on a worker thread.
      [fs.readFileSync(pki.file('client-encrypted.key')), /^Config Error: TLS option key: (?!key values mismatch)/],
    ];
    for (const [key, pattern] of keys) {
      await refused(connect(servers.mutual.port, { tls: { ca: pki.ca, cert: pki.clientCert, key } }), pattern);
    }
  });

  test('plain text to a TLS port and TLS to a plain port fail clearly, never hang', async () => {
    // RESP3 opens with HELLO, which the TLS port drops.
    let took = await refused(connect(servers.main.port, { connectTimeout: CONNECT_TIMEOUT }), /^IO Error: /);
    assert.ok(took < CONNECT_TIMEOUT + 1_000, `plain to TLS: ${took} ms`);
    // RESP2 without credentials sends nothing on connecting: the first command fails.
    const plain = await connect(servers.main.port, { connectTimeout: CONNECT_TIMEOUT }, 2);
    took = await refused(plain.get(uniqueKey('none')), /^(IO Error|Canceled): /);
    assert.ok(took < CONNECT_TIMEOUT + 1_000, `plain to TLS, RESP2: ${took} ms`);
    await plain.quit().catch(() => {});
    took = await refused(
      connect(env.port, { tls: { ca: pki.ca }, connectTimeout: CONNECT_TIMEOUT }),
      /^IO Error: .*TLS handshake (failed|timed out)/,
    );
    assert.ok(took < CONNECT_TIMEOUT + 1_000, `TLS to plain: ${took} ms`);
  });

  test('the client name is set over TLS', async () => {
    const name = `kesta-tls-${process.pid}`;
    const client = await connect(servers.main.port, { tls: { ca: pki.ca }, name });
    const list = await cli(pki, servers.main.port, ['CLIENT', 'LIST']);
    assert.match(list, new RegExp(`name=${name} `));
    await client.quit();
  });
});
