'use strict';
// The package entry: the add-on's three exports, and nothing else.

const { conn, Kesta, Server } = require('./addon.js');

module.exports = { conn, Kesta, Server };
