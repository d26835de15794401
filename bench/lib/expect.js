'use strict';
// Sanity checks done during warm-up, so that a client returning the wrong thing
// fails instead of producing a fast number.

function expect(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
}

function byteLength(value) {
  if (value instanceof Uint8Array) return value.byteLength;
  return -1;
}

module.exports = {expect, byteLength};
