'use strict';
// A short tour of the client: strings and keys against one Redis server.
// Uses REDIS_HOST / REDIS_PORT when given; otherwise starts its own
// redis-server on a free loopback port and stops it at the end.

const { inspect } = require('node:util');
const { startStandalone } = require('../test/support/servers.js');

const show = (value) => inspect(value, { colors: process.stdout.isTTY });

async function tour(kesta, prefix) {
  const key = `${prefix}:greeting`;
  const counter = `${prefix}:visits`;
  const steps = [
    [`set(${show(key)}, 'hello')`, () => kesta.set(key, 'hello')],
    [`get(${show(key)})`, () => kesta.get(key)],
    [`getB(${show(key)})`, () => kesta.getB(key)],
    [`get(${show(`${prefix}:missing`)})`, () => kesta.get(`${prefix}:missing`)],
    [`setex(${show(counter)}, 42, 60)`, () => kesta.setex(counter, 42, 60)],
    [`exist([${show(key)}, ${show(counter)}])`, () => kesta.exist([key, counter])],
    [`expire(${show(key)}, 120)`, () => kesta.expire(key, 120)],
    [`del([${show(key)}, ${show(counter)}])`, () => kesta.del([key, counter])],
    [`exist(${show(key)})`, () => kesta.exist(key)],
  ];
  let failures = 0;
  for (const [label, run] of steps) {
    try {
      console.log(`${label} -> ${show(await run())}`);
    } catch (error) {
      failures += 1;
      console.log(`${label} failed: ${error.message}${error.code ? ` (${error.code})` : ''}`);
    }
  }
  return failures;
}

async function main() {
  let embedded = null;
  let host = process.env.REDIS_HOST;
  let port = process.env.REDIS_PORT;
  if (!host && !port) {
    embedded = await startStandalone();
    host = embedded.host;
    port = embedded.port;
    console.log(`started redis-server on ${host}:${port}`);
  }
  host = host || '127.0.0.1';
  port = Number(port || 6379);

  try {
    const { Server, conn } = require('..');
    const kesta = await conn(Server.hostPort(host, port));
    console.log(`connected to ${host}:${port}`);
    let failures;
    try {
      // Keys of this run only, so a shared server keeps its data.
      failures = await tour(kesta, `kesta-demo:${process.pid}`);
    } finally {
      await kesta.quit();
      console.log('quit');
    }
    return failures === 0 ? 0 : 1;
  } finally {
    if (embedded) {
      await embedded.stop();
      console.log('stopped redis-server');
    }
  }
}

main().then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    console.error(`demo: ${error.message}`);
    process.exitCode = 1;
  },
);
