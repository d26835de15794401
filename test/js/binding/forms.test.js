'use strict';
// Argument forms beyond Bin and Bins, through the methods that take them:
// what is accepted, and the exact synchronous errors.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');

const { addon, needsServer, standalone } = require('../helpers/env');

const BIN = /^Value is non of these types (`[^`]+`, ){4}$/;
const FIELD = 'Value is non of these types `Bin`, `Map`, ';
const SCORED = 'Value is non of these types `HashMap`, `Array<T>`, `Bin`, ';
const OPTION = /^Value is non of these types `[^`]+`, `[^`]+`, $/;
const NOT_ARRAY = 'Given napi value is not an array';
const SHORT = 'Array length < 2';

describe('argument forms of every method', needsServer, () => {
  let client;
  before(async () => {
    client = await addon.conn(standalone());
  });
  after(async () => {
    await client?.quit();
  });

  // [form, method, arguments, code, message]
  const refused = [
    ['Pairs', 'hmset', ['h', 'a'], 'InvalidArg', NOT_ARRAY],
    ['Pairs', 'hmset', ['h', ['a']], 'InvalidArg', NOT_ARRAY],
    ['Pairs', 'hmset', ['h', [['a']]], 'InvalidArg', SHORT],
    ['Pairs', 'hmset', ['h', [['a', 1], ['b', {}]]], 'InvalidArg', BIN],
    ['list of Bin', 'hmget', ['h', 'a'], 'InvalidArg', NOT_ARRAY],
    ['list of Bin', 'hmgetB', ['h', [1, {}]], 'InvalidArg', BIN],
    ['field or map', 'hset', ['h', 5, 'v'], 'InvalidArg', FIELD],
    ['field or map', 'hset', ['h', true], 'InvalidArg', FIELD],
    ['field or map', 'hset', ['h', null], 'InvalidArg', FIELD],
    ['field or map', 'hset', ['h'], 'InvalidArg', FIELD],
    ['field or map', 'hset', ['h', { a: { nested: 1 } }], 'InvalidArg', FIELD],
    ['field or map', 'hset', ['h', { a: true }], 'InvalidArg', FIELD],
    ['optional Bin', 'hset', ['h', 'f', {}], 'InvalidArg', BIN],
    ['ScoredMembers', 'zadd', ['z', 5], 'InvalidArg', SCORED],
    ['ScoredMembers', 'zaddNx', ['z', true, 1], 'InvalidArg', SCORED],
    ['ScoredMembers', 'zaddXx', ['z', null, 1], 'InvalidArg', SCORED],
    ['ScoredMembers', 'zadd', ['z', [['m', 'x']]], 'InvalidArg', SCORED],
    ['ScoredMembers', 'zadd', ['z', { m: 'x' }], 'InvalidArg', SCORED],
    ['optional double', 'zadd', ['z', 'm', 'x'], 'NumberExpected', /^Failed to convert napi value String /],
    ['double', 'zincrby', ['z', 'm'], 'NumberExpected', /^Failed to convert napi value Undefined /],
    ['signed 64-bit integer', 'hincrby', ['h', 'f', 1n], 'NumberExpected', /^Failed to convert napi value BigInt /],
    ['OptionMap', 'zrangebyscore', ['z', { min: true }], 'InvalidArg', OPTION],
    ['OptionMap', 'zrevrangebyscoreWithscore', ['z', { limit: {} }], 'InvalidArg', OPTION],
    ['Bins', 'smismember', ['s', null], 'InvalidArg', 'Value is non of these types `Array<T>`, `Bin`, '],
  ];
  for (const [form, method, args, code, message] of refused) {
    test(`${form}: ${method}(${args.map((a) => (typeof a === 'bigint' ? `${a}n` : JSON.stringify(a))).join(', ')}) throws`, () => {
      assert.throws(() => client[method](...args), (error) => {
        assert.equal(error.code, code);
        if (message instanceof RegExp) assert.match(error.message, message);
        else assert.equal(error.message, message);
        return true;
      });
    });
  }

  // Each returns a Promise (whatever it settles to).
  const accepted = [
    ['Pairs', 'hmset', ['h', []]],
    ['Pairs', 'hmset', ['h', [['a', 1, 'ignored'], [Buffer.from('b'), new Uint8Array([1])]]]],
    ['list of Bin', 'hmget', ['h', []]],
    ['field or map', 'hset', ['h', 'f', 'v']],
    ['field or map', 'hset', ['h', Buffer.from('f')]],
    ['field or map', 'hset', ['h', { a: 1, b: 'x' }, 'ignored']],
    ['field or map', 'hset', ['h', ['p', 'q']]],
    ['field or map', 'hset', ['h', {}]],
    ['field or map', 'hset', ['h', { a: null, b: undefined, c: 'kept' }]],
    ['optional Bin', 'hset', ['h', 'f', null]],
    ['ScoredMembers', 'zadd', ['z', []]],
    ['ScoredMembers', 'zadd', ['z', { a: 1, b: undefined, c: null }]],
    ['ScoredMembers', 'zadd', ['z', [5, 7]]],
    ['ScoredMembers', 'zadd', ['z', [['m', 2], [Buffer.from('n'), -Infinity]]]],
    ['ScoredMembers', 'zadd', ['z', 'm', null]],
    ['ScoredMembers', 'zaddNx', ['z', Buffer.from('m'), 3]],
    ['OptionMap', 'zrangebyscore', ['z']],
    ['OptionMap', 'zrangebyscore', ['z', null]],
    ['OptionMap', 'zrangebyscoreWithscore', ['z', { min: 1, max: '(5', limit: null, offset: undefined, other: 'x' }]],
  ];
  for (const [form, method, args] of accepted) {
    test(`${form}: ${method}(${JSON.stringify(args)}) is accepted`, async () => {
      const pending = client[method](...args);
      assert.ok(pending instanceof Promise);
      await pending.catch(() => {});
    });
  }
});
