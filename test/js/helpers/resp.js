'use strict';
// A small RESP2 reader and writer for the tests' own raw connections, so the
// tests can look at the server without going through the add-on.

const net = require('node:net');

function encode(args) {
  const parts = [`*${args.length}\r\n`];
  for (const arg of args) {
    const bytes = Buffer.isBuffer(arg) ? arg : Buffer.from(String(arg));
    parts.push(`$${bytes.length}\r\n`, bytes, '\r\n');
  }
  return Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
}

// Parses one reply at `offset`; returns [value, next] or null when incomplete.
function parse(buffer, offset = 0) {
  const end = buffer.indexOf('\r\n', offset);
  if (end < 0) return null;
  const kind = String.fromCharCode(buffer[offset]);
  const line = buffer.toString('utf8', offset + 1, end);
  const next = end + 2;
  switch (kind) {
    case '+':
      return [line, next];
    case '-':
      return [new Error(line), next];
    case ':':
      return [Number(line), next];
    case '$': {
      const length = Number(line);
      if (length < 0) return [null, next];
      if (buffer.length < next + length + 2) return null;
      return [buffer.subarray(next, next + length), next + length + 2];
    }
    case '*': {
      const count = Number(line);
      if (count < 0) return [null, next];
      const items = [];
      let at = next;
      for (let i = 0; i < count; i += 1) {
        const item = parse(buffer, at);
        if (item === null) return null;
        items.push(item[0]);
        at = item[1];
      }
      return [items, at];
    }
    default:
      throw new Error(`unexpected RESP type ${JSON.stringify(kind)}`);
  }
}

// One raw connection that sends commands and reads their replies in order.
class RawConnection {
  static open(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ port, host }, () => resolve(new RawConnection(socket)));
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    this.listeners = [];
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.drain();
    });
    socket.on('error', () => {});
  }

  drain() {
    for (;;) {
      const parsed = parse(this.buffer);
      if (parsed === null) return;
      this.buffer = this.buffer.subarray(parsed[1]);
      const waiter = this.waiting.shift();
      if (waiter) waiter(parsed[0]);
      else for (const listener of this.listeners) listener(parsed[0]);
    }
  }

  command(...args) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.socket.write(encode(args));
    });
  }

  // Replies that no command waits for (MONITOR lines).
  onUnsolicited(listener) {
    this.listeners.push(listener);
  }

  close() {
    this.socket.destroy();
  }
}

// Sends one command on a fresh connection and gives its reply.
async function rawCommand(port, ...args) {
  const connection = await RawConnection.open(port);
  try {
    return await connection.command(...args);
  } finally {
    connection.close();
  }
}

module.exports = { RawConnection, rawCommand, encode, parse };
