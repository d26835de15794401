'use strict';
// The fixture of the suites that check what goes on the wire: a MONITOR
// connection and a client of the standalone server, opened before the
// enclosing suite's tests and closed after them.

const { after, before } = require('node:test');

const env = require('./env');
const { Monitor } = require('./monitor');

// `use` receives { client, monitor } once both are open.
function monitoredClient(use) {
  const opened = {};
  before(async () => {
    opened.monitor = await Monitor.open(env.port);
    opened.client = await env.addon.conn(env.standalone());
    use(opened);
  });
  after(async () => {
    await opened.client?.quit();
    opened.monitor?.close();
  });
}

module.exports = { monitoredClient };
