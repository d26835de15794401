'use strict';
// A stand-in Redis server on loopback that misbehaves on request: it answers
// the handshake and plain GET/SET like a server would, and lets a test decide
// per command what goes on the wire instead (a malformed frame, a reply that
// never ends, a close in the middle of a reply, any error text).
//
//   const fake = await startFakeServer({ answer(args, peer) { ... } });
//   fake.port, fake.accepted, fake.commands, fake.peers, fake.open(),
//   fake.dropHung(), fake.dropAll(), await fake.close()
// Each of fake.peers is one accepted connection: { id, commands, closed }.
//
// `answer` gets the command as an array of strings and returns undefined (the
// default answer), a string or Buffer to write, or an action:
//   { write: bytes, then: 'close' }   write, then close the connection
//   { write: bytes, then: 'hang' }    write, then never answer on it again
//   { then: 'close' }                 close at once
//   { write: bytes, stream: chunk, upTo: n }
//                                     write, then `chunk` again and again,
//                                     n bytes at most, and never answer on
//                                     that connection again (a line that
//                                     never ends); fake.streamed counts them

const net = require('node:net');

const HOST = '127.0.0.1';

function bulk(text) {
  const bytes = Buffer.from(String(text));
  return Buffer.concat([Buffer.from(`$${bytes.length}\r\n`), bytes, Buffer.from('\r\n')]);
}

// Reads the complete commands (arrays of bulk strings) at the front of
// `buffer`; returns them with the count of bytes used. Inline commands are
// not needed: clients send arrays.
function readCommands(buffer) {
  const commands = [];
  let at = 0;
  for (;;) {
    if (at >= buffer.length) break;
    if (buffer[at] !== 0x2a) throw new Error('fake server: not a command array');
    const head = buffer.indexOf('\r\n', at);
    if (head < 0) break;
    const count = Number(buffer.toString('latin1', at + 1, head));
    let next = head + 2;
    const args = [];
    let complete = true;
    for (let i = 0; i < count; i += 1) {
      const line = buffer.indexOf('\r\n', next);
      if (line < 0) {
        complete = false;
        break;
      }
      const length = Number(buffer.toString('latin1', next + 1, line));
      const start = line + 2;
      if (buffer.length < start + length + 2) {
        complete = false;
        break;
      }
      args.push(buffer.toString('utf8', start, start + length));
      next = start + length + 2;
    }
    if (!complete) break;
    commands.push(args);
    at = next;
  }
  return { commands, used: at };
}

function defaultAnswer(args, store, peer) {
  const name = args[0].toUpperCase();
  switch (name) {
    case 'HELLO':
      peer.resp = Number(args[1]) || 2;
      return peer.resp === 3
        ? Buffer.concat([Buffer.from('%2\r\n'), bulk('server'), bulk('fake'), bulk('proto'), Buffer.from(':3\r\n')])
        : Buffer.concat([Buffer.from('*4\r\n'), bulk('server'), bulk('fake'), bulk('proto'), Buffer.from(':2\r\n')]);
    case 'AUTH':
    case 'SELECT':
    case 'QUIT':
      return '+OK\r\n';
    case 'PING':
      return '+PONG\r\n';
    case 'SET':
      store.set(args[1], args[2]);
      return '+OK\r\n';
    case 'GET':
      if (!store.has(args[1])) return peer.resp === 3 ? '_\r\n' : '$-1\r\n';
      return bulk(store.get(args[1]));
    case 'DEL':
      return `:${args.slice(1).filter((key) => store.delete(key)).length}\r\n`;
    default:
      return `-ERR unknown command '${args[0]}'\r\n`;
  }
}

async function startFakeServer({ answer = () => undefined } = {}) {
  // Writes `chunk` until `limit` bytes went out or the peer is gone, never
  // more than the socket takes without buffering.
  const stream = (socket, chunk, limit) => {
    let sent = 0;
    const more = () => {
      while (!socket.destroyed && sent < limit) {
        const piece = limit - sent < chunk.length ? chunk.subarray(0, limit - sent) : chunk;
        sent += piece.length;
        fake.streamed += piece.length;
        if (!socket.write(piece)) {
          socket.once('drain', more);
          return;
        }
      }
    };
    more();
  };
  const store = new Map();
  const sockets = new Set();
  const fake = {
    host: HOST,
    port: 0,
    accepted: 0,
    streamed: 0,
    commands: [], // every command received, on any connection, in order
    peers: [],
    open: () => sockets.size,
    // Closes the connections left hanging by a `then: 'hang'` answer.
    dropHung: () => {
      for (const socket of sockets) if (socket.peer.hung) socket.destroy();
    },
    dropAll: () => {
      for (const socket of sockets) socket.destroy();
    },
    close: null,
  };

  const server = net.createServer((socket) => {
    fake.accepted += 1;
    sockets.add(socket);
    const peer = { id: fake.accepted, resp: 2, hung: false, commands: [], closed: false };
    fake.peers.push(peer);
    socket.peer = peer;
    let pending = Buffer.alloc(0);
    socket.on('close', () => {
      peer.closed = true;
      sockets.delete(socket);
    });
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      const { commands, used } = readCommands(pending);
      pending = pending.subarray(used);
      for (const args of commands) {
        fake.commands.push(args);
        peer.commands.push(args);
        if (peer.hung || socket.destroyed) return;
        let action = answer(args, peer);
        if (action === undefined) action = defaultAnswer(args, store, peer);
        if (typeof action === 'string' || Buffer.isBuffer(action)) action = { write: action };
        if (action.write !== undefined) socket.write(action.write);
        if (action.then === 'close') {
          socket.end();
          socket.destroy();
          return;
        }
        if (action.then === 'hang') peer.hung = true;
        if (action.stream !== undefined) {
          peer.hung = true;
          stream(socket, Buffer.from(action.stream), action.upTo ?? Infinity);
        }
      }
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, HOST, resolve);
  });
  fake.port = server.address().port;
  fake.close = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(() => resolve());
    });
  return fake;
}

module.exports = { startFakeServer, bulk };
