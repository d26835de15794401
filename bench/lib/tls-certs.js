'use strict';
// A throw-away CA and a server certificate for 127.0.0.1, made with openssl in a
// temporary directory for one run and removed with it.

const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function openssl(args, cwd) {
  execFileSync('openssl', args, {cwd, stdio: ['ignore', 'ignore', 'pipe'], timeout: 30000});
}

function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-bench-tls-'));
  try {
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2',
      '-subj', '/CN=kesta bench CA', '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
    openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
    fs.writeFileSync(path.join(dir, 'server.ext'),
        'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
    openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.crt', '-days', '2', '-extfile', 'server.ext'], dir);
    for (const key of ['ca.key', 'server.key']) fs.chmodSync(path.join(dir, key), 0o600);
  } catch (err) {
    fs.rmSync(dir, {recursive: true, force: true});
    throw new Error(`openssl could not make the test certificates: ${err.stderr?.toString().trim() || err.message}`);
  }
  return {
    dir,
    ca: path.join(dir, 'ca.crt'),
    cert: path.join(dir, 'server.crt'),
    key: path.join(dir, 'server.key'),
    remove: () => fs.rmSync(dir, {recursive: true, force: true}),
  };
}

module.exports = {makeCertificates};
