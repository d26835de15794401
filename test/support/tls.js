'use strict';
// TLS for the tests: a throw-away CA and certificates made with `openssl` at
// test time in a temporary directory (nothing is committed), and redis-server
// processes that speak TLS only, started and stopped by pid through
// servers.js.
//
//   const pki = await makePki();         // files and PEM texts
//   const server = await startTlsServer(pki, { cert: 'server' });
//   const nodes = await startTlsCluster(pki);

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startStandalone, freePort, runTool, CLI_BIN, internals } = require('./servers');

const HOST = '127.0.0.1';
const TOOL_TIMEOUT_MS = 30_000;

const run = (file, args, cwd) => runTool(file, args, TOOL_TIMEOUT_MS, cwd);

const openssl = (args, cwd) => run('openssl', args, cwd);

// A P-256 key and a certificate signed by the CA in `dir`, with the given
// subject alternative names; `days` below zero makes it expired already.
async function issue(dir, name, { san, days = 2, ca = 'ca', usage }) {
  const ext = path.join(dir, `${name}.ext`);
  const lines = ['basicConstraints=CA:FALSE'];
  if (san) lines.push(`subjectAltName=${san}`);
  if (usage) lines.push(`extendedKeyUsage=${usage}`);
  fs.writeFileSync(ext, `${lines.join('\n')}\n`);
  await openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=kesta test ${name}`], dir);
  await openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
    // A serial of its own: a shared serial file races between parallel runs.
    '-set_serial', `0x${crypto.randomBytes(8).toString('hex')}`, '-out', `${name}.pem`, '-days', String(days), '-extfile', ext], dir);
}

async function makeCa(dir, name) {
  await openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2',
    '-subj', `/CN=kesta test ${name}`], dir);
}

// Every file the tests need, in a directory removed by pki.remove().
//   server:   127.0.0.1 (IP) and localhost
//   named:    only the DNS name redis.kesta.test
//   expired:  127.0.0.1, expired yesterday
//   client:   a client certificate of the same CA
//   otherCa:  a CA that signed none of them
//   client-encrypted.key: the client key under a passphrase
async function makePki() {
  const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'kesta-tls-'));
  await makeCa(dir, 'ca');
  await makeCa(dir, 'otherCa');
  await Promise.all([
    issue(dir, 'server', { san: 'IP:127.0.0.1,DNS:localhost' }),
    issue(dir, 'named', { san: 'DNS:redis.kesta.test' }),
    issue(dir, 'expired', { san: 'IP:127.0.0.1', days: -1 }),
    issue(dir, 'client', { usage: 'clientAuth' }),
  ]);
  // The client key under a passphrase, which the client never has.
  await openssl(['pkey', '-in', 'client.key', '-aes256', '-passout', 'pass:kesta-test',
    '-out', 'client-encrypted.key'], dir);
  const file = (name) => path.join(dir, name);
  const pem = (name) => fs.readFileSync(file(name), 'utf8');
  return {
    dir,
    file,
    ca: pem('ca.pem'),
    otherCa: pem('otherCa.pem'),
    clientCert: pem('client.pem'),
    clientKey: pem('client.key'),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

function tlsArgs(pki, { cert = 'server', authClients = false } = {}) {
  return [
    '--tls-cert-file', pki.file(`${cert}.pem`),
    '--tls-key-file', pki.file(`${cert}.key`),
    '--tls-ca-cert-file', pki.file('ca.pem'),
    '--tls-auth-clients', authClients ? 'yes' : 'no',
  ];
}

// One server with TLS only (no plain port); `port` is its TLS port.
async function startTlsServer(pki, options = {}) {
  const port = options.port ?? await freePort();
  return startStandalone({
    port,
    args: ['--port', '0', '--tls-port', String(port), ...tlsArgs(pki, options),
      ...(options.args || [])],
  });
}

// redis-cli's TLS flags with the test CA and client certificate.
const cliTls = (pki) => ['--tls', '--cacert', pki.file('ca.pem'), '--cert', pki.file('client.pem'),
  '--key', pki.file('client.key')];

function cli(pki, port, args) {
  return run(CLI_BIN, [...cliTls(pki), '-h', HOST, '-p', String(port), ...args]);
}

// Three masters over TLS, the cluster bus too; each announces its TLS port.
async function startTlsCluster(pki) {
  const ports = [await freePort(), await freePort(), await freePort()];
  const nodes = [];
  try {
    for (const port of ports) {
      nodes.push(await startTlsServer(pki, {
        port,
        args: ['--tls-cluster', 'yes', '--cluster-enabled', 'yes', '--cluster-node-timeout', '5000',
          '--cluster-port', String(await freePort())],
      }));
    }
    await run(CLI_BIN, [...cliTls(pki), '--cluster', 'create',
      ...ports.map((port) => `${HOST}:${port}`), '--cluster-replicas', '0', '--cluster-yes']);
    await internals.waitClusterReady(ports, (port) => cli(pki, port, ['CLUSTER', 'INFO']));
  } catch (error) {
    await Promise.all(nodes.map((node) => node.stop()));
    throw error;
  }
  return {
    ports,
    nodes,
    stop: () => Promise.all(nodes.map((node) => node.stop())),
  };
}

module.exports = { makePki, tlsArgs, startTlsServer, startTlsCluster, cli };
