// A certificate authority and a server certificate made for one run of the
// stand-in with the openssl command, covering the Zwift host names and the
// loopback addresses the stand-in serves on.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const ZWIFT_HOSTS = ['secure.zwift.com', 'us-or-rly101.zwift.com'];

// Writes ca.pem, server.pem and server.key into `dir`; returns their paths
// and contents.
export function makeCertificates(dir, addresses) {
  const file = (name) => path.join(dir, name);
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '3', '-subj', '/CN=Vantor stand-in test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${ZWIFT_HOSTS[0]}`]);
  const names = [...ZWIFT_HOSTS.map((h) => `DNS:${h}`), 'DNS:localhost', ...addresses.map((a) => `IP:${a}`)];
  fs.writeFileSync(
    file('server.ext'),
    `subjectAltName=${names.join(',')}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n`,
  );
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'server.ext']);
  return {
    caPath: file('ca.pem'),
    ca: fs.readFileSync(file('ca.pem')),
    cert: fs.readFileSync(file('server.pem')),
    key: fs.readFileSync(file('server.key')),
  };
}
