'use strict';
// Memory taken by a hostile reply: a peer answers GET with an array header
// announcing 2^31 elements and then sends small integers (64 MiB by default),
// never finishing it. The client's RSS is sampled while the bytes arrive; the
// peer then hangs up and the call fails. The peer is a plain socket in this
// process, which answers what the client sends on connecting; the client
// runs in a child, so only its memory is measured.
//
//   node bench/hostile-reply.js [--mib N] [--method getB|get|zrangebyscore|command]
//   node bench/hostile-reply.js --method large-arg [--mib N] [--arg string|buffer]
//
// Prints one JSON line: the child's RSS before the call and at its peak.
// large-arg is the other way round: one SET whose value is N MiB (default
// 400), sent through the generic command of kesta, ioredis and node-redis in
// turn, each in a child of its own; the peer reads the bytes and answers +OK.
// A line per client: its peak RSS over its RSS with the value made, and the
// time the call took.

const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

function flags(argv) {
  const out = { mib: undefined, method: 'getB', arg: 'string' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in out) || argv[i + 1] === undefined) {
      process.stderr.write('usage: node bench/hostile-reply.js [--mib N] [--method getB|get|zrangebyscore|command|large-arg]'
        + ' [--arg string|buffer]\n');
      process.exit(2);
    }
    out[name] = name === 'mib' ? Number(argv[i + 1]) : argv[i + 1];
  }
  out.mib ??= out.method === 'large-arg' ? 400 : 64;
  return out;
}

// The large-argument child: a small SET first (the command's table entry is
// then known, as in a running program), then the one measured. The peak is
// the kernel's high-water mark, reset once the value is made, so a copy that
// lives only inside one synchronous step is counted too.
const LARGE_CHILD = `
const fs = require('node:fs');
const status = (field) => {
  const line = fs.readFileSync('/proc/self/status', 'latin1').split('\\n').find((l) => l.startsWith(field + ':'));
  return parseInt(line.slice(field.length + 1), 10) * 1024;
};
const port = Number(process.env.PEER_PORT);
const clients = {
  async kesta() {
    const { conn, Server } = require(process.env.KESTA_INDEX);
    const { command } = require(process.env.KESTA_EXTRA);
    const client = await conn(Server.hostPort('127.0.0.1', port));
    return { set: (value) => command(client, 'SET', 'k', value), quit: () => client.quit() };
  },
  async ioredis() {
    const Redis = require('ioredis');
    const client = new Redis({ host: '127.0.0.1', port, enableReadyCheck: false, maxRetriesPerRequest: 0 });
    return { set: (value) => client.call('SET', 'k', value), quit: () => client.disconnect() };
  },
  async 'node-redis'() {
    const { createClient } = require('redis');
    const client = createClient({ socket: { host: '127.0.0.1', port, reconnectStrategy: false } });
    await client.connect();
    return { set: (value) => client.sendCommand(['SET', 'k', value]), quit: () => client.destroy() };
  },
};
(async () => {
  const client = await clients[process.env.CLIENT]();
  await client.set('warm');
  const bytes = Buffer.alloc(Number(process.env.ARG_BYTES), 'x');
  const value = process.env.ARG_KIND === 'buffer' ? bytes : bytes.toString('latin1');
  const before = status('VmRSS');
  fs.writeFileSync('/proc/self/clear_refs', '5');
  const started = process.hrtime.bigint();
  const outcome = await client.set(value).then(String, (e) => 'rejected: ' + e.message);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const peak = status('VmHWM');
  process.stdout.write(JSON.stringify({ before, peak, ms, outcome, kept: value.length }) + '\\n');
  await client.quit();
  process.exit(0);
})();
`;

// Runs `source` in a child told where the add-on and the peer are; its
// standard output once it exits (killed after two minutes).
async function runChild(source, peer, env) {
  const root = path.join(__dirname, '..');
  const child = spawn(process.execPath, ['-e', source], {
    env: {
      ...process.env,
      KESTA_INDEX: path.join(root, 'index.js'),
      KESTA_EXTRA: path.join(root, 'extra.js'),
      PEER_PORT: String(peer.address().port),
      ...env,
    },
    cwd: root,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (data) => { output += data; });
  const timer = setTimeout(() => child.kill(), 120_000);
  await new Promise((resolve) => child.on('exit', resolve));
  clearTimeout(timer);
  return output;
}

// Reads RESP requests without keeping their bulk strings and answers each
// whole one with +OK.
function requestCounter(onRequest) {
  let line = '';
  let args = 0;
  let skip = 0;
  return (data) => {
    let at = 0;
    while (at < data.length) {
      if (skip > 0) {
        const taken = Math.min(skip, data.length - at);
        skip -= taken;
        at += taken;
        if (skip === 0 && --args === 0) onRequest();
        continue;
      }
      const end = data.indexOf(10, at);
      if (end < 0) {
        line += data.toString('latin1', at);
        return;
      }
      line += data.toString('latin1', at, end + 1);
      at = end + 1;
      if (line[0] === '*') args = Number(line.slice(1, -2));
      else if (line[0] === '$') skip = Number(line.slice(1, -2)) + 2;
      line = '';
      if (args === 0) onRequest();
    }
  };
}

async function largeArgument(settings) {
  const peer = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.on('data', requestCounter(() => socket.write('+OK\r\n')));
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
  const mib = (bytes) => Math.round(bytes / 1048576);
  for (const client of ['kesta', 'ioredis', 'node-redis']) {
    const output = await runChild(LARGE_CHILD, peer, {
      CLIENT: client,
      ARG_BYTES: String(settings.mib * 1048576),
      ARG_KIND: settings.arg,
    });
    const line = output.trim().split('\n').pop();
    if (!line) {
      process.stdout.write(JSON.stringify({ method: 'large-arg', client, outcome: 'no figures' }) + '\n');
      continue;
    }
    const figures = JSON.parse(line);
    process.stdout.write(JSON.stringify({
      method: 'large-arg',
      client,
      arg: settings.arg,
      arg_mib: settings.mib,
      rss_before_mib: mib(figures.before),
      rss_peak_mib: mib(figures.peak),
      rss_added_mib: mib(figures.peak - figures.before),
      ms: Math.round(figures.ms),
      outcome: figures.outcome,
    }) + '\n');
  }
  peer.close();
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
  if (settings.method === 'large-arg') return largeArgument(settings);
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
  const output = await runChild(CHILD, peer, { METHOD: settings.method });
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
