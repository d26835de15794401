'use strict';
// The servers only some workloads need, started once per run through the project's
// test support and stopped by pid at the end: a 3-master cluster, and a server with
// a TLS port beside its plain one (the plain port is for set-up and checks).

const path = require('node:path');
const {makeCertificates} = require('./tls-certs');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const support = () => require(path.join(REPO_ROOT, 'test', 'support', 'servers.js'));

async function startCluster() {
  const servers = await support().start();
  return {host: servers.host, ports: servers.clusterPorts, stop: () => servers.stop()};
}

async function startTlsServer() {
  const certs = makeCertificates();
  try {
    const {startStandalone, freePort} = support();
    const tlsPort = await freePort();
    const server = await startStandalone({args: [
      '--save', '', '--appendonly', 'no',
      '--tls-port', String(tlsPort), '--tls-cert-file', certs.cert, '--tls-key-file', certs.key,
      '--tls-ca-cert-file', certs.ca, '--tls-auth-clients', 'no',
    ]});
    return {
      host: server.host,
      plainPort: server.port,
      tlsPort,
      caFile: certs.ca,
      stop: async () => {
        await server.stop();
        certs.remove();
      },
    };
  } catch (err) {
    certs.remove();
    throw err;
  }
}

module.exports = {startCluster, startTlsServer};
