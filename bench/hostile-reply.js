'use strict';
// Memory taken by a hostile reply: a peer answers GET with an array header
// announcing 2^31 elements and then sends small integers (64 MiB by default),
// never finishing it. The client's RSS is sampled while the bytes arrive; the
// peer then hangs up and the call fails. The peer is a plain socket in this
// process, which answers what the client sends on connecting; the client
// runs in a child, so only its memory is measured.
//
//   node bench/hostile-reply.js [--mib N] [--method getB|get|zrangebyscore|command]
//
// Prints one JSON line: the child's RSS before the call and at its peak.

const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

function flags(argv) {
  const out = { mib: 64, method: 'getB' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in out) || argv[i + 1] === undefined) {
      process.stderr.write('usage: node bench/hostile-reply.js [--mib N] [--method getB|get|zrangebyscore|command]\n');
      process.exit(2);
    }
    out[name] = name === 'mib' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return out;
}

// The child: one call, RSS sampled every 20 ms until it settles.
const CHILD = `
const { conn, Server } = require(process.env.KESTA_INDEX);
const extra = require(process.env.KESTA_EXTRA);
(async () => {
  const client = await conn(Server.hostPort('127.0.0.1', Number(process.env.PEER_PORT)));
  const before = process.memoryUsage.rss();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, process.memoryUsage.rss()); }, 20);
  const method = process.env.METHOD;
  const call = method === 'command' ? extra.command(client, 'GET', 'k')
    : client[method]('k');
  const outcome = await call.then(() => 'resolved', (e) => 'rejected: ' + e.message);
  clearInterval(sampler);
  peak = Math.max(peak, process.memoryUsage.rss());
  process.stdout.write(JSON.stringify({ before, peak, outcome }) + '\\n');
  process.exit(0);
})();
`;

async function main() {
  const settings = flags(process.argv.slice(2));
  const total = settings.mib * 1024 * 1024;
  const chunk = Buffer.from(':1\r\n'.repeat(16384));
  const peer = net.createServer((socket) => {
    socket.on('error', () => {});
    let hostile = false;
    socket.on('data', (data) => {
      // What the client sends on connecting is answered plainly; the call
      // (GET or ZRANGEBYSCORE) gets the hostile reply.
      if (hostile) return;
      const text = data.toString('latin1');
      if (!/\r\n(GET|ZRANGEBYSCORE)\r\n/i.test(text)) {
        const commands = (text.match(/^\*\d+\r\n/gm) || []).length;
        socket.write('+OK\r\n'.repeat(commands));
        return;
      }
      hostile = true;
      socket.write('*2147483648\r\n');
      let sent = 0;
      const more = () => {
        while (sent < total) {
          sent += chunk.length;
          if (!socket.write(chunk)) return socket.once('drain', more);
        }
        setTimeout(() => socket.destroy(), 500);
      };
      more();
    });
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
  const root = path.join(__dirname, '..');
  const child = spawn(process.execPath, ['-e', CHILD], {
    env: {
      ...process.env,
      KESTA_INDEX: path.join(root, 'index.js'),
      KESTA_EXTRA: path.join(root, 'extra.js'),
      PEER_PORT: String(peer.address().port),
      METHOD: settings.method,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  const timer = setTimeout(() => child.kill(), 120_000);
  await new Promise((resolve) => child.on('exit', resolve));
  clearTimeout(timer);
  peer.close();
  const figures = JSON.parse(output.trim().split('\n').pop());
  const mib = (bytes) => Math.round(bytes / 1048576);
  process.stdout.write(JSON.stringify({
    method: settings.method,
    wire_mib: settings.mib,
    rss_before_mib: mib(figures.before),
    rss_peak_mib: mib(figures.peak),
    outcome: figures.outcome,
  }) + '\n');
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
