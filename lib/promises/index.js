'use strict';
// tarnwick/promises: the Promise-first API over the callback module. Each method
// maps onto one native call; the connection's own queue orders them (the one
// ordering rule is stated in database.js), plus two rules of this layer: a call
// made from inside a transaction's function joins it (scope.js), and a read
// pool routes queries to its readers (pool.js).

const binding = require('../index.js');
const { Database, open } = require('./database.js');
const { Statement } = require('./statement.js');
const { Transaction } = require('./queries.js');
const { AbortError } = require('../errors.js');
const { constants } = require('../constants.js');

module.exports = { open, Database, Statement, Transaction, AbortError, constants, native: binding };
