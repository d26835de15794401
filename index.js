'use strict';
// The package entry: loads the built add-on and re-exports its three exports.

const path = require('node:path');
const fs = require('node:fs');

function candidates() {
  const list = [];
  if (process.env.KESTA_ADDON) list.push(path.resolve(process.env.KESTA_ADDON));
  list.push(path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'kesta.node'));
  list.push(path.join(__dirname, 'build', 'Release', 'kesta.node'));
  list.push(path.join(__dirname, 'build', 'kesta.node'));
  return list;
}

function load() {
  const tried = [];
  for (const file of candidates()) {
    if (fs.existsSync(file)) return require(file);
    tried.push(file);
  }
  throw new Error(`kesta: no built add-on found; build it with \`npm run build\` (looked in ${tried.join(', ')})`);
}

const addon = load();

module.exports = {
  conn: addon.conn,
  Kesta: addon.Kesta,
  Server: addon.Server,
};
