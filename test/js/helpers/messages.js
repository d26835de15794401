'use strict';
// A subscription listener that keeps each message (with the time it came,
// as `at`, unless `stamped` is false), and waits for a number of them:
// within `ms`, 10 s unless told (Infinity: as long as it takes).

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function collector({ stamped = true } = {}) {
  const messages = [];
  const waiters = [];
  const listener = (message) => {
    messages.push(stamped ? { ...message, at: performance.now() } : message);
    for (const waiter of waiters.splice(0)) {
      if (messages.length >= waiter.count) waiter.resolve();
      else waiters.push(waiter);
    }
  };
  const until = (count, ms = 10_000) => {
    if (messages.length >= count) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = { count, resolve };
      if (Number.isFinite(ms)) {
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`${messages.length} of ${count} messages arrived`));
        }, ms);
        waiter.resolve = () => {
          clearTimeout(timer);
          resolve();
        };
      }
      waiters.push(waiter);
    });
  };
  return { messages, listener, until };
}

module.exports = { collector, sleep };
