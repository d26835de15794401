'use strict';
// The server's side of a client's connections, read with CLIENT LIST.

const { rawCommand } = require('./resp');
const env = require('./env');

// CLIENT LIST as one object per connection.
async function clients(port = env.port) {
  const text = (await rawCommand(port, 'CLIENT', 'LIST')).toString();
  return text
    .trim()
    .split('\n')
    .map((line) => Object.fromEntries(line.trim().split(' ').map((field) => field.split(/=(.*)/s).slice(0, 2))));
}

// The server's view of the connection a client sends its commands on,
// found through MONITOR (other test files may be connected at the same time).
async function connectionOf(client, monitor) {
  const key = env.uniqueKey('whoami');
  await client.get(key);
  const { addr } = monitor.origin(await monitor.withKey(key));
  return (await clients()).find((c) => c.addr === addr);
}

async function connectionsOf(connect, monitor) {
  const client = await connect();
  return { client, opened: [await connectionOf(client, monitor)] };
}

module.exports = { clients, connectionOf, connectionsOf };
