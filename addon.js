'use strict';
// Finds the add-on that loads here and hands it to the package's two entry
// points (`kesta` and `kesta/extra`). Prebuilds use the layout Node-API
// packages share, prebuilds/<platform>-<arch>/<name>.<tags>.node, with the
// tags `napi` and `glibc` or `musl`; then a build from source in build/.

const fs = require('node:fs');
const path = require('node:path');

const OVERRIDE = 'KESTA_ADDON';

// As other Node-API loaders tell the C library apart; a wrong guess only
// costs a failed load, and the next candidate is tried.
function libc() {
  if (process.env.LIBC) return process.env.LIBC;
  return fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

function tagsOf(file) {
  const parts = file.split('.');
  if (parts.pop() !== 'node') return null;
  const tags = { file, specificity: 0 };
  for (const part of parts) {
    if (part === 'napi') tags.napi = true;
    else if (part.startsWith('abi')) tags.abi = part.slice(3);
    else if (part === 'glibc' || part === 'musl') tags.libc = part;
    else if (part.startsWith('armv')) tags.armv = part.slice(4);
    else continue;
    tags.specificity += 1;
  }
  return tags;
}

function fits(tags) {
  if (!tags) return false;
  if (!tags.napi && tags.abi !== undefined && tags.abi !== process.versions.modules) return false;
  if (tags.libc && process.platform === 'linux' && tags.libc !== libc()) return false;
  if (tags.armv && tags.armv !== String(process.config.variables.arm_version)) return false;
  return true;
}

function prebuilds() {
  const dir = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return [];
  }
  return names
    .map(tagsOf)
    .filter(fits)
    .sort((a, b) => b.specificity - a.specificity || a.file.localeCompare(b.file))
    .map((tags) => path.join(dir, tags.file));
}

function candidates() {
  const override = process.env[OVERRIDE];
  if (override !== undefined && override !== '') {
    const file = path.resolve(override);
    let isFile = false;
    try {
      isFile = fs.statSync(file).isFile();
    } catch {
      // reported below
    }
    if (!file.endsWith('.node') || !isFile) {
      throw new Error(`kesta: ${OVERRIDE} must be the path of an add-on file ending in .node; ` +
        `${JSON.stringify(override)} is not one`);
    }
    // A test that names its add-on must not get another one.
    return [file];
  }
  return [
    ...prebuilds(),
    path.join(__dirname, 'build', 'Release', 'kesta.node'),
    path.join(__dirname, 'build', 'kesta.node'),
  ];
}

function load() {
  const tried = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      tried.push(`${file}: not found`);
      continue;
    }
    try {
      return require(file);
    } catch (error) {
      tried.push(`${file}: ${String(error && error.message).split('\n')[0]}`);
    }
  }
  throw new Error(
    `kesta: no add-on loads for ${process.platform}-${process.arch} (node ${process.version}); tried:\n` +
    tried.map((line) => `  ${line}\n`).join('') +
    'To build one from source (CMake, a C++20 compiler, asio and Node\'s headers needed): ' +
    '`npm rebuild kesta`, after `npm install-scripts approve kesta` where npm asks for that.',
  );
}

// Observers of diagnostics_channel see its calls (extra/tracing.js).
module.exports = require('./extra/tracing.js')(load());
