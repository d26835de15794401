'use strict';
// Watches the exact commands a server receives, through MONITOR on a raw
// connection of the test's own.

const { RawConnection } = require('./resp');

// `"SET" "k" "v"` -> ['SET', 'k', 'v'] (MONITOR quotes and escapes each arg)
function parseArgs(text) {
  const args = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] !== '"') {
      i += 1;
      continue;
    }
    i += 1;
    let arg = '';
    while (i < text.length && text[i] !== '"') {
      if (text[i] === '\\') {
        const c = text[i + 1];
        if (c === 'x') {
          arg += String.fromCharCode(parseInt(text.slice(i + 2, i + 4), 16));
          i += 4;
          continue;
        }
        arg += { n: '\n', r: '\r', t: '\t', a: '\x07', b: '\b' }[c] ?? c;
        i += 2;
        continue;
      }
      arg += text[i];
      i += 1;
    }
    args.push(arg);
    i += 1;
  }
  return args;
}

class Monitor {
  static async open(port) {
    const connection = await RawConnection.open(port);
    const monitor = new Monitor(connection);
    const ok = await connection.command('MONITOR');
    if (ok !== 'OK') throw new Error(`MONITOR answered ${ok}`);
    return monitor;
  }

  constructor(connection) {
    this.connection = connection;
    this.seen = [];
    this.origins = new WeakMap();
    this.waiters = [];
    connection.onUnsolicited((line) => {
      if (typeof line !== 'string') return;
      const start = line.indexOf('] ');
      if (start < 0) return;
      const args = parseArgs(line.slice(start + 2));
      // "<time> [<db> <addr>] ..." tells which connection sent it.
      const [db, addr] = line.slice(line.indexOf('[') + 1, start).split(' ');
      this.origins.set(args, { db: Number(db), addr });
      this.seen.push(args);
      this.waiters = this.waiters.filter((waiter) => !waiter(args));
    });
  }

  // Resolves with the first command (seen or to come) that `match` accepts.
  next(match) {
    const found = this.seen.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
      this.waiters.push((args) => {
        if (!match(args)) return false;
        resolve(args);
        return true;
      });
    });
  }

  // The first command whose arguments after the name start with `marker`,
  // a key unique to the test.
  withKey(marker) {
    return this.next((args) => args.slice(1).some((arg) => arg === marker));
  }

  // The database and client address of a command seen.
  origin(args) {
    return this.origins.get(args);
  }

  close() {
    this.connection.close();
  }
}

module.exports = { Monitor, parseArgs };
