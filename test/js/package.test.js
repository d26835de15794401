'use strict';
// The package as users get it: which add-on index.js loads and what it says
// when none loads, the ES module entry, the type declarations, and the install
// step with and without the tools for a build from source.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');

const root = path.join(__dirname, '..', '..');
// The add-on under test: the one the suite was started with, else the build.
const addonFile = process.env.KESTA_ADDON || path.join(root, 'build', 'kesta.node');
const platformDir = `${process.platform}-${process.arch}`;

function node(args, { cwd = root, env = {}, input } = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete childEnv[name];
  return spawnSync(process.execPath, args, { cwd, env: childEnv, encoding: 'utf8', input, timeout: 120_000 });
}

// A copy of the package's entry with the given files beside it; `addon`
// entries are copies of the real add-on, strings are file contents.
function fakePackage(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(path.join(dir, 'extra'));
  for (const entry of ['addon.js', 'index.js', 'extra/tracing.js']) fs.copyFileSync(path.join(root, entry), path.join(dir, entry));
  fs.copyFileSync(path.join(root, 'package.json'), path.join(dir, 'package.json'));
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (content === 'addon') fs.copyFileSync(addonFile, file);
    else fs.writeFileSync(file, content);
  }
  return dir;
}

let scratch;
before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kesta-package-'));
});
after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});

const loadScript = 'const k = require("."); console.log(JSON.stringify(Object.keys(k)))';

describe('loading', () => {
  test('a candidate that fails to load does not stop the search', () => {
    const dir = fakePackage(path.join(scratch, 'fallthrough'), {
      [`prebuilds/${platformDir}/kesta.napi.glibc.node`]: 'not an ELF file',
      'build/kesta.node': 'addon',
    });
    const out = node(['-e', loadScript], { cwd: dir, env: { KESTA_ADDON: undefined } });
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), ['conn', 'Kesta', 'Server']);
    assert.equal(out.stderr, '');
  });

  test('when nothing loads, one Error lists every file tried with its reason', () => {
    const broken = `prebuilds/${platformDir}/kesta.napi.glibc.node`;
    const dir = fakePackage(path.join(scratch, 'none'), { [broken]: 'not an ELF file' });
    const out = node(['-e', 'try { require(".") } catch (e) { console.log(JSON.stringify({ m: e.message, c: e.constructor.name })) }'],
      { cwd: dir, env: { KESTA_ADDON: undefined } });
    assert.equal(out.status, 0, out.stderr);
    const { m, c } = JSON.parse(out.stdout);
    assert.equal(c, 'Error');
    assert.match(m, new RegExp(`no add-on loads for ${platformDir}`));
    assert.ok(m.includes(`${path.join(dir, broken)}: `) && /invalid ELF header|too short/i.test(m), m);
    assert.ok(m.includes(`${path.join(dir, 'build', 'Release', 'kesta.node')}: not found`), m);
    assert.ok(m.includes(`${path.join(dir, 'build', 'kesta.node')}: not found`), m);
    assert.equal(out.stderr, '');
  });

  test('prebuilds for another C library or another ABI are not tried', () => {
    const other = process.platform === 'linux' && !fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
    const dir = fakePackage(path.join(scratch, 'tags'), {
      [`prebuilds/${platformDir}/kesta.napi.${other}.node`]: 'not an ELF file',
      [`prebuilds/${platformDir}/kesta.abi1.node`]: 'not an ELF file',
      [`prebuilds/${platformDir}/README`]: 'not an add-on',
    });
    const out = node(['-e', 'try { require(".") } catch (e) { console.log(e.message) }'],
      { cwd: dir, env: { KESTA_ADDON: undefined } });
    assert.doesNotMatch(out.stdout, new RegExp(`kesta\\.napi\\.${other}|abi1|README`));
  });

  const refused = [
    ['a folder', () => root],
    ['a file that is no .node file', () => path.join(root, 'index.js')],
    ['a .node file that does not exist', () => path.join(root, 'build', 'missing.node')],
  ];
  for (const [name, value] of refused) {
    test(`KESTA_ADDON naming ${name} fails with a message naming the variable`, () => {
      const out = node(['-e', 'try { require(".") } catch (e) { console.log(e.message) }'], { env: { KESTA_ADDON: value() } });
      assert.equal(out.status, 0, out.stderr);
      assert.match(out.stdout, /KESTA_ADDON must be the path of an add-on file ending in \.node/);
    });
  }

  test('KESTA_ADDON naming an add-on loads that one', () => {
    const out = node(['-e', loadScript], { env: { KESTA_ADDON: addonFile } });
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), ['conn', 'Kesta', 'Server']);
  });
});

describe('ES modules', () => {
  test('named and default imports give the same objects as require', () => {
    const script = `
      import kesta, { conn, Kesta, Server } from 'kesta';
      import { createRequire } from 'node:module';
      const required = createRequire(import.meta.url)('kesta');
      console.log(JSON.stringify({
        same: conn === required.conn && Kesta === required.Kesta && Server === required.Server && kesta === required,
        named: [typeof conn, typeof Kesta, typeof Server],
      }));`;
    const out = node(['--input-type=module', '-e', script]);
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), { same: true, named: ['function', 'function', 'function'] });
  });
});

describe('type declarations', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  test('compile for CommonJS and ES module users, without @types/node', { skip: !fs.existsSync(tsc) && 'typescript is not installed' }, () => {
    const out = node([tsc, '-p', path.join(root, 'test', 'types', 'tsconfig.json')]);
    assert.equal(out.status, 0, out.stdout + out.stderr);
  });
});

describe('packed files', () => {
  test('hold every module that index.js and extra.js reach by relative require', () => {
    const out = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, encoding: 'utf8', timeout: 120_000 });
    assert.equal(out.status, 0, out.stderr);
    const packed = new Set(JSON.parse(out.stdout)[0].files.map((file) => file.path));
    const reached = new Set();
    const walk = (file) => {
      const relative = path.relative(root, file);
      if (reached.has(relative)) return;
      reached.add(relative);
      for (const [, target] of fs.readFileSync(file, 'utf8').matchAll(/require\('(\.{1,2}\/[^']+)'\)/g)) {
        walk(path.join(path.dirname(file), target.endsWith('.js') ? target : `${target}.js`));
      }
    };
    walk(path.join(root, 'index.js'));
    walk(path.join(root, 'extra.js'));
    assert.ok(reached.has(path.join('extra', 'scan.js')), [...reached].join(', '));
    assert.deepEqual([...reached].filter((file) => !packed.has(file)), []);
  });
});

describe('install step', () => {
  const installer = path.join(root, 'scripts', 'install.js');

  // PATH with node alone: no cmake, no compiler, no make.
  function bareBin() {
    const bin = path.join(scratch, 'bare-bin');
    if (!fs.existsSync(bin)) {
      fs.mkdirSync(bin);
      fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    }
    return bin;
  }
  const bare = () => ({ PATH: bareBin(), CXX: undefined, CMAKE: undefined, KESTA_ADDON: undefined });

  function installable(name, files) {
    const dir = fakePackage(path.join(scratch, name), files);
    fs.mkdirSync(path.join(dir, 'scripts'));
    fs.copyFileSync(installer, path.join(dir, 'scripts', 'install.js'));
    return dir;
  }

  test('does nothing when an add-on loads', () => {
    const dir = installable('install-ok', { [`prebuilds/${platformDir}/kesta.napi.glibc.node`]: 'addon' });
    const out = node([path.join(dir, 'scripts', 'install.js')], { cwd: dir, env: bare() });
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stdout + out.stderr, '');
    assert.equal(fs.existsSync(path.join(dir, 'build')), false);
  });

  test('without the tools for a source build it fails with one message naming each', () => {
    const dir = installable('install-bare', { [`prebuilds/${platformDir}/kesta.napi.glibc.node`]: 'not an ELF file' });
    const out = node([path.join(dir, 'scripts', 'install.js')], { cwd: dir, env: bare() });
    assert.equal(out.status, 1);
    assert.match(out.stderr, /building it from source needs what this machine lacks/);
    assert.match(out.stderr, /CMake 3\.20 or newer: apt-get install cmake/);
    assert.match(out.stderr, /C\+\+20 compiler with coroutines.*apt-get install g\+\+/);
    assert.match(out.stderr, /build tool: apt-get install make/);
    // Why the prebuild was passed over.
    assert.match(out.stderr, /kesta\.napi\.glibc\.node: .*(invalid ELF header|too short)/i);
  });
});
