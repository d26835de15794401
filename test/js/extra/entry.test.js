'use strict';
// The second entry point: reached by name and as an ES module, and loading
// it changes nothing of the first.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const root = path.join(__dirname, '..', '..', '..');

function runNode(args) {
  return spawnSync(process.execPath, args, { cwd: root, env: process.env, encoding: 'utf8', timeout: 60_000 });
}

test('kesta/extra leaves the exports and Kesta.prototype of kesta as they were', () => {
  const out = runNode(['-e', `
    const kesta = require('./index.js');
    const before = [Reflect.ownKeys(kesta), Reflect.ownKeys(kesta.Kesta.prototype), Reflect.ownKeys(kesta.Server)];
    const extra = require('./extra.js');
    const after = [Reflect.ownKeys(kesta), Reflect.ownKeys(kesta.Kesta.prototype), Reflect.ownKeys(kesta.Server)];
    const functions = Object.keys(extra).every((name) => typeof extra[name] === 'function');
    console.log(JSON.stringify({ same: JSON.stringify(before.map((k) => k.map(String))) === JSON.stringify(after.map((k) => k.map(String))), keys: before[0].map(String), functions }));
  `]);
  assert.equal(out.status, 0, out.stderr);
  const { same, keys, functions } = JSON.parse(out.stdout);
  assert.equal(same, true);
  assert.deepEqual(keys, ['conn', 'Kesta', 'Server']);
  assert.equal(functions, true);
});

test('kesta/extra imports as an ES module with the same functions', () => {
  const out = runNode(['--input-type=module', '-e', `
    import * as extra from ${JSON.stringify(path.join(root, 'extra.js'))};
    import { createRequire } from 'node:module';
    const required = createRequire(${JSON.stringify(path.join(root, 'x.js'))})('./extra.js');
    const names = Object.keys(required);
    console.log(JSON.stringify(names.every((name) => extra[name] === required[name])));
  `]);
  assert.equal(out.status, 0, out.stderr);
  assert.equal(out.stdout.trim(), 'true');
});
