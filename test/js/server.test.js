'use strict';
// Server.hostPort and Server.cluster: accepted descriptors and exact errors.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { addon } = require('./helpers/env');

const { Server } = addon;

function throwsWith(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.code, code);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  });
}

describe('Server.hostPort', () => {
  const accepted = [
    ['a usual host and port', '127.0.0.1', 6379],
    ['the highest port', 'localhost', 65535],
    ['a fractional port (truncated)', 'h', 6379.9],
    ['NaN as port (read as 0)', 'h', NaN],
    ['an empty host', '', 1],
  ];
  for (const [name, host, port] of accepted) {
    test(`accepts ${name}`, () => {
      const server = Server.hostPort(host, port);
      assert.ok(server instanceof Server);
      assert.deepEqual(Object.keys(server), []);
      assert.deepEqual(Object.getOwnPropertyNames(server), []);
    });
  }

  const refused = [
    ['port 65536', ['h', 65536], 'GenericFailure', 'Failed to convert u32 to u16'],
    ['port -1 (read as 4294967295)', ['h', -1], 'GenericFailure', 'Failed to convert u32 to u16'],
    ['a string port', ['h', '6379'], 'NumberExpected', /^Failed to convert napi value String /],
    ['no port', ['h'], 'NumberExpected', /^Failed to convert napi value Undefined /],
    ['a number host', [12, 1], 'StringExpected', /^Failed to convert JavaScript value `12` /],
    ['an object host', [{ a: [1] }, 1], 'StringExpected', /^Failed to convert JavaScript value `Object \{"a":\[1\]\}` /],
    ['a function host', [function named() {}, 1], 'StringExpected', /^Failed to convert JavaScript value `function named\(\.\.\) ` /],
    ['an arrow host', [(() => () => {})(), 1], 'StringExpected', /^Failed to convert JavaScript value `function anonymous\(\.\.\) ` /],
    ['a boolean host', [true, 1], 'StringExpected', /^Failed to convert JavaScript value `true` /],
    ['null host', [null, 1], 'StringExpected', /^Failed to convert JavaScript value `Null` /],
    ['no host', [], 'StringExpected', /^Failed to convert JavaScript value `Undefined` /],
    ['a symbol host', [Symbol('s'), 1], 'StringExpected', /^Failed to convert JavaScript value `Symbol` /],
  ];
  for (const [name, args, code, message] of refused) {
    test(`refuses ${name}`, () => throwsWith(() => Server.hostPort(...args), code, message));
  }

  test('ignores extra arguments', () => {
    assert.ok(Server.hostPort('h', 1, 'extra', {}) instanceof Server);
  });
});

describe('Server.cluster', () => {
  const accepted = [
    ['an empty list', []],
    ['nodes with extra elements ignored', [['a', 7000, 'third'], ['b', 7001]]],
  ];
  for (const [name, nodes] of accepted) {
    test(`accepts ${name}`, () => assert.ok(Server.cluster(nodes) instanceof Server));
  }

  const refused = [
    ['a node with only a host', [[['a']]], 'InvalidArg', 'Array length < 2'],
    ['a string instead of a list', ['a:7000'], 'InvalidArg', 'Given napi value is not an array'],
    ['a list holding a string', [['a:7000']], 'InvalidArg', 'Given napi value is not an array'],
    ['nothing', [], 'InvalidArg', 'Given napi value is not an array'],
    ['a bad port in a later node', [[['a', 1], ['b', 70000]]], 'GenericFailure', 'Failed to convert u32 to u16'],
    ['a number host', [[[1, 1]]], 'StringExpected', /^Failed to convert JavaScript value `1` /],
  ];
  for (const [name, args, code, message] of refused) {
    test(`refuses ${name}`, () => throwsWith(() => Server.cluster(...args), code, message));
  }
});

describe('factories and their receiver', () => {
  const detached = [
    ['hostPort', () => {
      const { hostPort } = Server;
      return hostPort('h', 1);
    }],
    ['cluster', () => {
      const { cluster } = Server;
      return cluster([]);
    }],
    ['hostPort', () => Server.hostPort.call({}, 'h', 1)],
  ];
  for (const [name, call] of detached) {
    test(`${name} off its class throws "Failed to initialize class \`${name}\`"`, () => {
      assert.throws(call, (error) => {
        assert.equal(error.message, `Failed to initialize class \`${name}\``);
        assert.equal(typeof error.code, 'string');
        return true;
      });
    });
  }

  test('a subclass gets an instance of itself and its constructor runs', () => {
    let ran = 0;
    class Mine extends Server {
      constructor() {
        super();
        ran += 1;
      }
    }
    const server = Mine.hostPort('h', 1);
    assert.ok(server instanceof Mine);
    assert.ok(server instanceof Server);
    assert.equal(ran, 1);
    assert.throws(() => new Mine(), { message: 'Class contains no `constructor`, can not new it!' });
  });

  test('a throwing subclass constructor rethrows its own exception', () => {
    const own = new RangeError('from the subclass');
    class Throwing extends Server {
      constructor() {
        super();
        throw own;
      }
    }
    assert.throws(() => Throwing.cluster([]), (error) => error === own);
  });
});
