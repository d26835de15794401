'use strict';
// Runs every js block of the README in the given project folder, where kesta
// is installed, and checks what each prints against its `// expected`
// comments. A block marked `<!-- example: fragment -->` is not run; one
// marked `<!-- example: name.cjs -->` (or .mjs) runs as that file, and blocks
// that share a name are one file, in order (the API tour is one module); an
// unmarked block runs on its own, as an ES module when it imports.
//
// Port 6379 in the code becomes the server of KESTA_REDIS_PORT; 26379 and
// 26380, when a block names them, become the sentinels of a deployment
// started here (test/support/sentinel.js), which watch a master named
// "main" and require the password "sentinel-password".
//   node scripts/run-examples.js <project folder>

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const project = path.resolve(process.argv[2] || '.');
const port = process.env.KESTA_REDIS_PORT;
if (!port) throw new Error('KESTA_REDIS_PORT is not set: run under test/support/servers.js run');

const SENTINEL_PORTS = ['26379', '26380'];
const SENTINEL = { name: 'main', password: 'sentinel-password', replicas: 1, sentinels: SENTINEL_PORTS.length };

// The README's js blocks, with the marker on the line before each (if any);
// blocks inside list items are indented.
function readBlocks(readme) {
  const blocks = [];
  const lines = readme.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const open = /^( *)```js\s*$/.exec(lines[i]);
    if (!open) continue;
    const indent = open[1];
    const marker = /^\s*<!-- example: (\S+) -->\s*$/.exec(lines[i - 1] ?? '');
    const body = [];
    let j = i + 1;
    for (; j < lines.length && lines[j] !== `${indent}\`\`\``; j += 1) body.push(lines[j].slice(indent.length));
    if (j === lines.length) throw new Error(`README line ${i + 1}: a js block that never ends`);
    blocks.push({ line: i + 1, name: marker?.[1], code: `${body.join('\n')}\n` });
    i = j;
  }
  return blocks;
}

// The files to run, each with the README lines it came from.
function exampleFiles(blocks) {
  const files = new Map();
  for (const block of blocks) {
    if (block.name === 'fragment') continue;
    const name = block.name ?? `readme-${block.line}.${/^(import|export)\s/m.test(block.code) ? 'mjs' : 'cjs'}`;
    if (!/^[\w.-]+\.(cjs|mjs)$/.test(name)) throw new Error(`README line ${block.line}: example name ${name} is no .cjs or .mjs file`);
    const file = files.get(name) ?? { name, code: '', lines: [] };
    file.code += block.code;
    file.lines.push(block.line);
    files.set(name, file);
  }
  return [...files.values()];
}

function run(file) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [file], { cwd: project, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

async function main() {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const files = exampleFiles(readBlocks(readme));
  if (files.length === 0) throw new Error('the README has no examples to run');
  const needsSentinel = (file) => SENTINEL_PORTS.some((p) => new RegExp(`\\b${p}\\b`).test(file.code));
  // The deployment takes seconds to settle: it starts first, and the
  // examples that need it run last.
  const starting = files.some(needsSentinel) ? require('../test/support/sentinel').startSentinel(SENTINEL) : undefined;
  starting?.catch(() => {});
  let deployment;
  let failed = 0;
  try {
    // One at a time: the examples share key names.
    for (const file of [...files.filter((f) => !needsSentinel(f)), ...files.filter(needsSentinel)]) {
      const ports = [['6379', port]];
      if (needsSentinel(file)) {
        deployment ??= await starting;
        ports.push(...SENTINEL_PORTS.map((p, i) => [p, String(deployment.nodes()[i][1])]));
      }
      let code = file.code;
      for (const [from, to] of ports) code = code.replace(new RegExp(`\\b${from}\\b`, 'g'), to);
      fs.writeFileSync(path.join(project, file.name), code);
      const out = await run(path.join(project, file.name));
      const label = `${file.name} (README line ${file.lines.join(', ')})`;
      const expected = [...file.code.matchAll(/console\.log\(.*\);? \/\/ (.*)$/gm)].map((match) => match[1]);
      const printed = out.stdout.trimEnd();
      try {
        assert.equal(out.status, 0, `exit ${out.status ?? out.signal}\n${out.stderr}`);
        assert.deepEqual(printed === '' ? [] : printed.split('\n'), expected);
        process.stdout.write(`examples: ${label}: ok\n`);
      } catch (error) {
        failed += 1;
        process.stdout.write(`examples: ${label}: FAILED\n${error.message}\n`);
      }
    }
  } finally {
    await (deployment ?? (await starting?.catch(() => undefined)))?.stop();
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
