'use strict';
// The servers only some workloads need, started once per run through the project's
// test support and stopped by pid at the end: a 3-master cluster, and a server with
// a TLS port beside its plain one (the plain port is for set-up and checks).

const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const support = () => require(path.join(REPO_ROOT, 'test', 'support', 'servers.js'));
const tlsSupport = () => require(path.join(REPO_ROOT, 'test', 'support', 'tls.js'));

async function startCluster() {
  const servers = await support().start();
  return {host: servers.host, ports: servers.clusterPorts, stop: () => servers.stop()};
}

async function startTlsServer() {
  const {makePki, tlsArgs} = tlsSupport();
  const pki = await makePki();
  try {
    const {startStandalone, freePort} = support();
    const tlsPort = await freePort();
    const server = await startStandalone({args: [
      '--save', '', '--appendonly', 'no', '--tls-port', String(tlsPort), ...tlsArgs(pki),
    ]});
    return {
      host: server.host,
      plainPort: server.port,
      tlsPort,
      caFile: pki.file('ca.pem'),
      stop: async () => {
        await server.stop();
        pki.remove();
      },
    };
  } catch (err) {
    pki.remove();
    throw err;
  }
}

module.exports = {startCluster, startTlsServer};
