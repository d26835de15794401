'use strict';
// Load loops shared by the workloads. Every loop is bounded by a count and by a
// deadline, so a stuck client ends the worker instead of spinning forever.

function checkDeadline(deadline) {
  if (Date.now() > deadline) throw new Error('time limit reached');
}

// Runs op(0..total-1) one at a time.
async function serially(total, op, deadline) {
  for (let i = 0; i < total; i++) {
    if ((i & 255) === 0) checkDeadline(deadline);
    await op(i);
  }
  return total;
}

// Runs op(0..total-1) keeping `width` calls outstanding: each lane starts the
// next operation as soon as its previous one settles.
async function windowed(total, width, op, deadline) {
  let next = 0;
  let failed = false;
  async function lane() {
    while (next < total && !failed) {
      const i = next++;
      if ((i & 1023) === 0) checkDeadline(deadline);
      try {
        await op(i);
      } catch (err) {
        failed = true;
        throw err;
      }
    }
  }
  const lanes = [];
  for (let l = 0; l < Math.min(width, total); l++) lanes.push(lane());
  await Promise.all(lanes);
  return total;
}

module.exports = {checkDeadline, serially, windowed};
