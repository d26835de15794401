'use strict';
// A subscription listener that keeps each message with the time it came,
// and waits, within a bound, for a number of them.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function collector() {
  const messages = [];
  let wake = null;
  const listener = (message) => {
    messages.push({ ...message, at: performance.now() });
    if (wake) wake();
  };
  const until = async (count, ms = 10_000) => {
    const limit = performance.now() + ms;
    while (messages.length < count) {
      if (performance.now() > limit) throw new Error(`${messages.length} of ${count} messages arrived`);
      await Promise.race([new Promise((resolve) => (wake = resolve)), sleep(50)]);
    }
  };
  return { messages, listener, until };
}

module.exports = { collector, sleep };
