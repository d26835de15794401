'use strict';
// The pubsub workload's publisher, a process of its own: PUBLISH of 100-byte
// messages on one raw connection at offered rates that step up, each message
// carrying its step and the time it was written (process.hrtime, the same
// monotonic clock in every process of the machine).
//   node bench/lib/publisher.js <host> <port> <channel> <stepMs> <rate,rate,...>
// Connects, then starts at the first line on its standard input; prints one
// JSON line: the messages written in each step.

const net = require('node:net');

const [host, port, channel, stepMsText, ratesText] = process.argv.slice(2);
const stepMs = Number(stepMsText);
const rates = ratesText.split(',').map(Number);
const PAYLOAD_BYTES = 100;
const TICK_MS = 5;

function encode(step, time) {
  const head = `${step}:${time}:`;
  const payload = head + 'x'.repeat(PAYLOAD_BYTES - head.length);
  return Buffer.from(`*3\r\n$7\r\nPUBLISH\r\n$${channel.length}\r\n${channel}\r\n$${PAYLOAD_BYTES}\r\n${payload}\r\n`);
}

const socket = net.connect(Number(port), host);
socket.setNoDelay(true);
socket.on('data', () => {});  // the subscriber counts; the replies only need reading
socket.on('error', (err) => {
  process.stderr.write(`publisher: ${err.message}\n`);
  process.exit(1);
});

const connected = new Promise((resolve) => socket.on('connect', resolve));
const told = new Promise((resolve) => process.stdin.once('data', resolve));

Promise.all([connected, told]).then(() => {
  process.stdin.pause();
  const sent = rates.map(() => 0);
  let step = 0;
  let stepStart = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - stepStart >= stepMs) {
      step += 1;
      stepStart = now;
      if (step >= rates.length) {
        process.stdout.write(`${JSON.stringify({sent})}\n`, () => socket.end(() => process.exit(0)));
        return;
      }
    }
    const due = Math.floor((rates[step] * Math.min(now - stepStart, stepMs)) / 1000) - sent[step];
    // A socket that cannot take more is a publisher at its limit: what it
    // did send is what was offered.
    if (due > 0 && socket.writableLength < 8 * 1024 * 1024) {
      const one = encode(step, process.hrtime.bigint());
      socket.write(Buffer.alloc(one.length * due, one));
      sent[step] += due;
    }
    setTimeout(tick, TICK_MS);
  };
  tick();
});
