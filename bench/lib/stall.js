'use strict';
// How long the event loop is held: a 10 ms timer re-armed on every tick records how
// late it fires. A timer still pending at stop() counts its lateness so far, so a
// stall that lasts to the end of the timed phase is not lost.

const {performance} = require('node:perf_hooks');

function quantile(sorted, q) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function startStallMonitor(periodMs = 10) {
  const lateness = [];
  let due = performance.now() + periodMs;
  let timer;
  const tick = () => {
    const now = performance.now();
    lateness.push(Math.max(0, now - due));
    due = now + periodMs;
    timer = setTimeout(tick, periodMs);
  };
  timer = setTimeout(tick, periodMs);
  return {
    stop() {
      clearTimeout(timer);
      const now = performance.now();
      if (now > due) lateness.push(now - due);
      const sorted = lateness.sort((a, b) => a - b);
      return {
        stallMaxMs: sorted.length ? sorted[sorted.length - 1] : 0,
        stallP99Ms: quantile(sorted, 0.99),
        stallSamples: sorted.length,
      };
    },
  };
}

module.exports = {startStallMonitor, quantile};
