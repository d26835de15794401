'use strict';
// A minimal RESP2 connection for the parent: data set-up, checks and INFO.
// It keeps set-up independent of the clients being measured.

const net = require('node:net');

const CRLF = Buffer.from('\r\n');

function encodeCommand(args) {
  const parts = [Buffer.from(`*${args.length}\r\n`)];
  for (const arg of args) {
    const bytes = Buffer.isBuffer(arg) ? arg : Buffer.from(String(arg));
    parts.push(Buffer.from(`$${bytes.length}\r\n`), bytes, CRLF);
  }
  return Buffer.concat(parts);
}

// Returns {value, end} for one complete reply starting at `start`, or null when
// more bytes are needed. Error replies become Error values, not exceptions.
function parseReply(buf, start) {
  if (start >= buf.length) return null;
  const lineEnd = buf.indexOf(CRLF, start);
  if (lineEnd < 0) return null;
  const type = String.fromCharCode(buf[start]);
  const line = buf.toString('utf8', start + 1, lineEnd);
  const after = lineEnd + 2;
  switch (type) {
    case '+':
      return {value: line, end: after};
    case '-':
      return {value: new Error(line), end: after};
    case ':':
      return {value: Number(line), end: after};
    case '$': {
      const len = Number(line);
      if (len < 0) return {value: null, end: after};
      if (buf.length < after + len + 2) return null;
      return {value: buf.subarray(after, after + len), end: after + len + 2};
    }
    case '*': {
      const count = Number(line);
      if (count < 0) return {value: null, end: after};
      const items = [];
      let pos = after;
      for (let i = 0; i < count; i++) {
        const item = parseReply(buf, pos);
        if (item === null) return null;
        items.push(item.value);
        pos = item.end;
      }
      return {value: items, end: pos};
    }
    default:
      throw new Error(`unexpected reply type byte 0x${buf[start].toString(16)}`);
  }
}

class RawRedis {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', (err) => this.failAll(err));
    socket.on('close', () => this.failAll(new Error('connection closed')));
  }

  static connect(host, port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect({host, port});
      socket.once('error', reject);
      socket.once('connect', () => {
        socket.removeListener('error', reject);
        socket.setNoDelay(true);
        resolve(new RawRedis(socket));
      });
    });
  }

  onData(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    let pos = 0;
    while (this.waiting.length > 0) {
      const reply = parseReply(this.buffer, pos);
      if (reply === null) break;
      pos = reply.end;
      const {resolve, reject} = this.waiting.shift();
      if (reply.value instanceof Error) reject(reply.value);
      else resolve(reply.value);
    }
    this.buffer = this.buffer.subarray(pos);
  }

  failAll(err) {
    for (const {reject} of this.waiting.splice(0)) reject(err);
  }

  command(...args) {
    return this.pipeline([args]).then((replies) => replies[0]);
  }

  // Sends every command in one write and resolves all replies in order.
  pipeline(commands) {
    const replies = commands.map(
        () => new Promise((resolve, reject) => this.waiting.push({resolve, reject})));
    this.socket.write(Buffer.concat(commands.map(encodeCommand)));
    return Promise.all(replies);
  }

  async info(section) {
    const text = (await this.command('INFO', section)).toString();
    const fields = {};
    for (const line of text.split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0 && !line.startsWith('#')) fields[line.slice(0, colon)] = line.slice(colon + 1);
    }
    return fields;
  }

  close() {
    this.socket.end();
    this.socket.destroy();
  }
}

module.exports = {RawRedis, encodeCommand, parseReply};
