'use strict';
// The sixth argument of conn: every wrong shape, unknown key or wrong type
// throws at once with code InvalidArg and names the key; nothing connects.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const env = require('./helpers/env');

const { conn, Server } = env.addon;

// Nothing listens on port 1; a call that got past the checks would reject.
const nowhere = () => Server.hostPort('127.0.0.1', 1);
const withOptions = (options) => conn(nowhere(), undefined, undefined, undefined, undefined, options);

describe('conn options are checked before anything connects', () => {
  const refused = [
    ['null', null, /`options`/],
    ['a string', 'tls', /`options`/],
    ['an array', [], /`options`/],
    ['an unknown key', { tsl: true }, /Unknown option `tsl`/],
    ['a numeric key', { 0: 1 }, /Unknown option `0`/],
    ['tls as a string', { tls: 'yes' }, /`tls`/],
    ['an unknown tls key', { tls: { cafile: 'x' } }, /Unknown option `tls\.cafile`/],
    ['tls.ca as a number', { tls: { ca: 5 } }, /`tls\.ca`/],
    ['tls.ca with a bad element', { tls: { ca: ['pem', 7] } }, /`tls\.ca\[1\]`/],
    ['tls.ca as an empty list', { tls: { ca: [] } }, /`tls\.ca`/],
    ['tls.cert without key', { tls: { cert: 'pem' } }, /`tls\.key`/],
    ['tls.key without cert', { tls: { key: 'pem' } }, /`tls\.cert`/],
    ['tls.key as an Int8Array', { tls: { cert: 'pem', key: new Int8Array(2) } }, /`tls\.key`/],
    ['tls.servername empty', { tls: { servername: '' } }, /`tls\.servername`/],
    ['tls.rejectUnauthorized as a string', { tls: { rejectUnauthorized: 'false' } },
      /`tls\.rejectUnauthorized`/],
    ['connectTimeout of 0', { connectTimeout: 0 }, /`connectTimeout`/],
    ['connectTimeout as a string', { connectTimeout: '100' }, /`connectTimeout`/],
    ['commandTimeout negative', { commandTimeout: -1 }, /`commandTimeout`/],
    ['commandTimeout fractional', { commandTimeout: 1.5 }, /`commandTimeout`/],
    ['commandTimeout NaN', { commandTimeout: NaN }, /`commandTimeout`/],
    ['commandTimeout Infinity', { commandTimeout: Infinity }, /`commandTimeout`/],
    ['reconnect true', { reconnect: true }, /`reconnect`/],
    ['reconnect as a number', { reconnect: 3 }, /`reconnect`/],
    ['an unknown reconnect key', { reconnect: { retries: 3 } }, /Unknown option `reconnect\.retries`/],
    ['reconnect.attempts negative', { reconnect: { attempts: -1 } }, /`reconnect\.attempts`/],
    ['reconnect.attempts fractional', { reconnect: { attempts: 1.5 } }, /`reconnect\.attempts`/],
    ['reconnect.attempts -Infinity', { reconnect: { attempts: -Infinity } }, /`reconnect\.attempts`/],
    ['reconnect.minDelay as a string', { reconnect: { minDelay: '1' } }, /`reconnect\.minDelay`/],
    ['reconnect.maxDelay below minDelay', { reconnect: { minDelay: 50, maxDelay: 10 } },
      /`reconnect\.maxDelay`/],
    ['keepAlive true', { keepAlive: true }, /`keepAlive`/],
    ['keepAlive 0', { keepAlive: 0 }, /`keepAlive`/],
    ['pingInterval as a string', { pingInterval: '1s' }, /`pingInterval`/],
    ['name with a space', { name: 'my app' }, /`name`/],
    ['name with a newline', { name: 'app\n' }, /`name`/],
    ['name empty', { name: '' }, /`name`/],
    ['name as a number', { name: 7 }, /`name`/],
  ];
  for (const [what, options, message] of refused) {
    test(`${what} throws InvalidArg`, () => {
      assert.throws(() => withOptions(options), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.code, 'InvalidArg');
        assert.match(error.message, message);
        return true;
      });
    });
  }

  test('a throwing getter throws its own error', () => {
    const options = {};
    Object.defineProperty(options, 'name', { enumerable: true, get() { throw new RangeError('boom'); } });
    assert.throws(() => withOptions(options), /boom/);
  });

  test('accepted shapes get past the checks and reject on connecting', async () => {
    const accepted = [
      undefined,
      {},
      { tls: false },
      { connectTimeout: 500, commandTimeout: 0, keepAlive: false, pingInterval: false },
      { reconnect: false },
      { reconnect: { attempts: Infinity, minDelay: 0, maxDelay: 0 } },
      { reconnect: { attempts: 0 } },
      { name: 'worker-1', pingInterval: 1000, keepAlive: 1000 },
      { tls: { ca: [Buffer.from('x'), new Uint8Array(1)], servername: 'x.test', rejectUnauthorized: false } },
      { name: undefined, tls: undefined },
    ];
    for (const options of accepted) {
      const call = withOptions(options);
      assert.ok(call instanceof Promise);
      await assert.rejects(call, (error) => error.code === 'GenericFailure');
    }
  });

  test('PEM that is not a certificate rejects with a configuration error', async () => {
    await assert.rejects(withOptions({ tls: { ca: 'not a certificate' } }), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, /^Config Error: TLS option ca: .+\.$/);
      return true;
    });
  });
});
