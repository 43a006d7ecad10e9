'use strict';
// tarnwick/promises: the Promise-first API over the callback module.

const binding = require('../index.js');
const { Database, open } = require('./database.js');
const { Statement } = require('./statement.js');
const { Transaction } = require('./queries.js');
const { AbortError } = require('../errors.js');
const { constants } = require('../constants.js');

module.exports = { open, Database, Statement, Transaction, AbortError, constants, native: binding };
