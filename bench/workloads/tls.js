'use strict';
// The concurrent workload over TLS: GETs with 256 in flight on one client.

const concurrent = require('./concurrent');

module.exports = {
  ...concurrent,
  name: 'tls',
  title: 'GET over TLS with a window of 256 in flight',
  target: 'tls',
};
