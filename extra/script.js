'use strict';
// script() of kesta/extra: a Lua script called by its SHA-1, computed here,
// and sent whole (which loads it) only where the server answers NOSCRIPT.
// In a cluster each call goes where its keys are, so each node loads the
// script the first time it runs there.

const { createHash } = require('node:crypto');

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

// The server's refusal of a SHA-1 it does not hold, after the error's kind.
function isNoScript(error) {
  return error instanceof Error && /^[^:]+: NOSCRIPT /.test(error.message);
}

module.exports = function scripts(extra) {
  const { command, commandB } = extra;

  function script(client, source) {
    if (typeof source !== 'string' && !(source instanceof Uint8Array)) {
      throw invalid('script: argument 2 must be the script source, a string or a Uint8Array');
    }
    const sha = createHash('sha1').update(source).digest('hex');
    // Arguments are checked by command itself, which throws at once.
    const caller = (send, bySha, bySource, what) => (keys = [], args = []) => {
      if (!Array.isArray(keys)) throw invalid(`${what}: keys must be an array`);
      if (!Array.isArray(args)) throw invalid(`${what}: args must be an array`);
      const rest = [keys.length, ...keys, ...args];
      return send(client, bySha, sha, ...rest).catch((error) => {
        if (!isNoScript(error)) throw error;
        return send(client, bySource, source, ...rest);
      });
    };
    return Object.freeze({
      sha,
      call: caller(command, 'EVALSHA', 'EVAL', 'call'),
      callB: caller(commandB, 'EVALSHA', 'EVAL', 'callB'),
      callRO: caller(command, 'EVALSHA_RO', 'EVAL_RO', 'callRO'),
    });
  }

  return { script };
};
