'use strict';
// The second entry point, `kesta/extra`: what Redis offers beyond the typed
// methods of `kesta`. Every function here takes a Kesta object made by
// `conn` (or, for the connecting ones, what `conn` takes) and adds nothing
// to `Kesta` itself.

const native = require('./addon.js');

const extra = native[Symbol.for('kesta.extra')];
if (extra === undefined) {
  throw new Error('kesta/extra: the loaded add-on has no extra functions; it is older than this package');
}

// One line per function, `exports.name = ...`, so that ES modules can import
// each by name.
exports.command = extra.command;
exports.commandB = extra.commandB;
exports.transaction = extra.transaction;
exports.subscribe = require('./extra/tracing.js').traceSubscribe(require('./extra/pubsub.js')(extra).subscribe);
exports.connect = require('./extra/connect.js').connect;
exports.sentinel = extra.sentinel;
const scans = require('./extra/scan.js')(extra);
exports.scan = scans.scan;
exports.scanB = scans.scanB;
exports.hscan = scans.hscan;
exports.hscanB = scans.hscanB;
exports.sscan = scans.sscan;
exports.sscanB = scans.sscanB;
exports.zscan = scans.zscan;
exports.zscanB = scans.zscanB;
exports.script = require('./extra/script.js')(extra).script;
exports.cacheStats = extra.cacheStats;
