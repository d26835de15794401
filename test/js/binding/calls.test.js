'use strict';
// The common frame of every method: who may be `this`, and how arguments
// are refused before anything is scheduled.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { addon, needsServer, standalone, uniqueKey } = require('../helpers/env');

const { conn, Kesta, Server } = addon;

const UNWRAP = 'Failed to unwrap exclusive reference of `Kesta` type from napi value';
const REF = 'failed to create napi ref';

function throwsWith(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.code, code);
    if (message instanceof RegExp) assert.match(error.message, message);
    else if (Array.isArray(message)) assert.ok(message.includes(error.message), error.message);
    else assert.equal(error.message, message);
    return true;
  });
}

describe('wrong receivers throw synchronously with InvalidArg', () => {
  const { get } = Kesta.prototype;
  const cases = [
    ['a Server object', () => get.call(Server.hostPort('127.0.0.1', 1), 'k'), [UNWRAP]],
    ['a plain object', () => get.call({}, 'k'), [UNWRAP]],
    ['Kesta.prototype itself', () => Kesta.prototype.get('k'), [UNWRAP]],
    ['an object made from the prototype', () => Object.create(Kesta.prototype).set('k', 'v'), [UNWRAP]],
    ['a function', () => get.call(function f() {}, 'k'), [UNWRAP]],
    ['a number', () => get.call(5, 'k'), [REF, UNWRAP]],
    ['a string', () => get.call('s', 'k'), [REF, UNWRAP]],
    ['undefined (a detached method)', () => get('k'), [REF, UNWRAP]],
    ['quit on a plain object', () => Kesta.prototype.quit.call({}), [UNWRAP]],
    ['an unbuilt method on a plain object', () => Kesta.prototype.zscore.call({}, 'k', 'm'), [UNWRAP]],
  ];
  for (const [name, call, messages] of cases) {
    test(name, () => throwsWith(call, 'InvalidArg', messages));
  }

  test('the receiver is checked before the arguments', () => {
    throwsWith(() => get.call({}), 'InvalidArg', UNWRAP);
  });
});

describe('argument forms', needsServer, () => {
  let client;
  before(async () => {
    client = await conn(standalone());
  });
  after(async () => {
    await client?.quit();
  });

  const BIN_UNION = /^Value is non of these types (`[^`]+`, ){4}$/;
  const BINS_UNION = 'Value is non of these types `Array<T>`, `Bin`, ';

  describe('Bin', () => {
    const refused = [
      ['no argument', []],
      ['undefined', [undefined]],
      ['null', [null]],
      ['a boolean', [true]],
      ['an object', [{}]],
      ['an array', [['k']]],
      ['a BigInt', [5n]],
      ['a symbol', [Symbol('k')]],
      ['an ArrayBuffer', [new ArrayBuffer(1)]],
    ];
    for (const [name, args] of refused) {
      test(`refuses ${name}`, () => throwsWith(() => client.get(...args), 'InvalidArg', BIN_UNION));
    }

    test('a bad second argument is reported after a good first one', () => {
      throwsWith(() => client.set('k', null), 'InvalidArg', BIN_UNION);
    });

    test('accepts numbers, strings, Buffers and Uint8Arrays', async () => {
      const key = uniqueKey('bin');
      const values = [7, 'text', Buffer.from('buf'), new Uint8Array([0x75, 0x38])];
      for (const value of values) {
        assert.equal(await client.set(key, value), undefined);
      }
      assert.equal(await client.get(key), 'u8');
    });

    test('other views that the host counts as Buffers are sent as their bytes', async () => {
      const key = uniqueKey('view');
      await client.set(key, new Uint16Array([0x6968]));
      assert.equal(await client.get(key), 'hi');
      await client.set(key, new DataView(Buffer.from('dv').buffer.slice(0, 0)));
      assert.equal(await client.get(key), '');
    });

    test('bytes are copied at call time', async () => {
      const key = uniqueKey('copy');
      const value = Buffer.from('before');
      const pending = client.set(key, value);
      value.write('AFTER!');
      await pending;
      assert.equal(await client.get(key), 'before');
    });

    test('extra arguments are ignored', async () => {
      const key = uniqueKey('extra');
      await client.set(key, 'v', 'ignored', {});
      assert.equal(await client.get(key, 'ignored'), 'v');
    });
  });

  describe('Bins', () => {
    const refused = [
      ['a single number', 1],
      ['a boolean', false],
      ['an object', { a: 1 }],
      ['null', null],
      ['undefined', undefined],
      ['an array holding an object', ['a', {}]],
      ['an array holding null', [null]],
    ];
    for (const [name, value] of refused) {
      test(`refuses ${name}`, () => throwsWith(() => client.del(value), 'InvalidArg', BINS_UNION));
    }

    test('accepts a string, a Buffer, an empty array and a mixed array', async () => {
      const single = [new Uint8Array([1]), 'a', Buffer.from('a')];
      for (const value of [...single, ['a', 5, Buffer.from('b'), new Uint8Array([1])]]) {
        assert.equal(typeof (await client.del(value)), 'number');
      }
      await assert.rejects(client.del([]), { code: 'GenericFailure' });
    });
  });

  describe('signed 64-bit integer', () => {
    const refused = [
      ['a string', '10', /^Failed to convert napi value String /],
      ['a BigInt', 10n, /^Failed to convert napi value BigInt /],
      ['undefined', undefined, /^Failed to convert napi value Undefined /],
      ['an object', {}, /^Failed to convert napi value Object /],
    ];
    for (const [name, value, message] of refused) {
      test(`refuses ${name}`, () => throwsWith(() => client.setex('k', 'v', value), 'NumberExpected', message));
    }
  });

  test('a failed conversion does not keep the client object alive', async () => {
    // The receiver reference is released when the call throws; a later
    // call on the same object still works.
    throwsWith(() => client.expire('k', 'soon'), 'NumberExpected', /^Failed to convert napi value String /);
    assert.equal(await client.expire(uniqueKey('missing'), 10), false);
  });
});
