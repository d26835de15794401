'use strict';
// The frame of a fault bench: every (scenario, client) run in a child process
// of its own (the same file, called with --worker), then one table of their
// results and the messages they gathered.

const fs = require('node:fs');

const {readFlags, list} = require('./args');
const {runChild} = require('./child');
const {renderTable} = require('./stats');

const count = (value) => (value === null || value === undefined ? 'n/a' : value.toLocaleString('en-US'));

// One table cell: '-' where the pair did not run, the error where it failed.
function cell(results, scenario, client, render) {
  const result = results[scenario]?.[client];
  if (!result) return '-';
  if (result.error) return `error: ${result.error}`;
  return render(result);
}

// `runOne(client, scenario)` runs in the child and resolves to its result;
// `rows(results, clients)` gives the table's rows below its header.
function faultBench({name, file, scenarios, clients, labels, timeoutS, runOne, rows}) {
  const prefix = `${name} result `;

  // One (scenario, client) run in a child of its own; its result line, or why none came.
  async function runScenario(client, scenario, timeoutMs) {
    const run = await runChild(process.execPath, [file, '--worker', client, scenario], {timeoutMs});
    const line = run.stdout.split('\n').find((text) => text.startsWith(prefix));
    if (line) return JSON.parse(line.slice(prefix.length));
    const last = run.stderr.trim().split('\n').pop();
    return {error: `exited with ${run.signal ?? run.code}${last ? `: ${last}` : ''}`};
  }

  async function main(argv) {
    if (argv[0] === '--worker') {
      const [, client, scenario] = argv;
      const result = await runOne(client, scenario).catch((error) => ({error: error.message.split('\n')[0]}));
      process.stdout.write(`${prefix}${JSON.stringify(result)}\n`);
      // Clients whose calls are still pending keep timers alive: end here.
      process.exit(0);
    }
    const flags = readFlags(argv);
    const chosen = list('client', flags.clients ?? clients.join(','), clients);
    const chosenScenarios = list('scenario', flags.only ?? scenarios.join(','), scenarios);
    const timeoutMs = 1000 * Number(flags.timeout ?? timeoutS);
    const results = {};
    for (const scenario of chosenScenarios) {
      results[scenario] = {};
      for (const client of chosen) {
        process.stderr.write(`${name}: ${scenario} with ${client}\n`);
        results[scenario][client] = await runScenario(client, scenario, timeoutMs);
      }
    }
    const header = ['scenario', ...chosen.map((client) => labels[client])];
    process.stdout.write(`${renderTable(header, rows(results, chosen))}\n`);
    for (const scenario of chosenScenarios) {
      for (const client of chosen) {
        const messages = results[scenario][client].messages ?? [];
        if (messages.length) process.stdout.write(`${scenario}, ${client}: ${messages.join('; ')}\n`);
      }
    }
    if (flags.out) fs.writeFileSync(flags.out, `${JSON.stringify(results, null, 2)}\n`);
  }

  main(process.argv.slice(2)).catch((error) => {
    process.stderr.write(`${name}: ${error.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = {faultBench, cell, count};
