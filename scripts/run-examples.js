'use strict';
// Runs the README's marked examples (`<!-- example: name.cjs -->` before a
// js block) in the given project folder, where kesta is installed, against the
// server of KESTA_REDIS_PORT (the examples' port 6379 is replaced by it), and
// checks what each prints against its `// expected` comments.
//   node scripts/run-examples.js <project folder>

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const project = path.resolve(process.argv[2] || '.');
const port = process.env.KESTA_REDIS_PORT;
if (!port) throw new Error('KESTA_REDIS_PORT is not set: run under test/support/servers.js run');

const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
const examples = [...readme.matchAll(/<!-- example: (\S+) -->\n```js\n([\s\S]*?)```/g)];
if (examples.length === 0) throw new Error('the README has no marked examples');

let failed = 0;
for (const [, name, code] of examples) {
  const expected = [...code.matchAll(/console\.log\(.*\);? \/\/ (.*)$/gm)].map((match) => match[1]);
  const file = path.join(project, name);
  fs.writeFileSync(file, code.replaceAll('6379', port));
  const out = spawnSync(process.execPath, [file], { cwd: project, encoding: 'utf8', timeout: 60_000 });
  try {
    assert.equal(out.status, 0, out.stderr);
    assert.deepEqual(out.stdout.trimEnd().split('\n'), expected);
    process.stdout.write(`examples: ${name}: ok\n`);
  } catch (error) {
    failed += 1;
    process.stdout.write(`examples: ${name}: FAILED\n${error.message}\n`);
  }
}
process.exitCode = failed ? 1 : 0;
