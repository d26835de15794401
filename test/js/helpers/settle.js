'use strict';
// Counting the settlements of a call without awaiting it: a call must
// settle exactly once, however its connection fails.

// `seen.settled` counts, `seen.value` / `seen.error` hold the outcome, and
// `done` resolves once the call has settled.
function track(promise) {
  const seen = { settled: 0, value: undefined, error: undefined };
  const done = promise.then(
    (value) => {
      seen.settled += 1;
      seen.value = value;
    },
    (error) => {
      seen.settled += 1;
      seen.error = error;
    },
  );
  return { promise, seen, done };
}

module.exports = { track };
