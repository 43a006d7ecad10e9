'use strict';
// One statement where one is expected, and no transaction control outside
// db.transaction(). The native preparation of the layer's statements finds both
// (SQLite's prepare says where the first statement ends; what follows must be
// only whitespace, comments or `;`), finalizes the statement unrun and fails
// with a bare refusal; the layer's guarded exec refuses a script that would leave
// a transaction open or end the one it runs in. This turns those refusals into
// the layer's errors, named after the method that was called.
//
// A raw BEGIN issued through the layer would open a transaction on the shared
// connection that every other caller's calls then land in (and are committed or
// rolled back with): the layer's transactions are holds (transaction.js), so the
// raw statements are refused rather than honoured.

const { invalidArgValue } = require('../errors.js');

const SHOWN = 60;

function shown(sql) {
  const text = sql.trim().replace(/\s+/g, ' ');
  return text.length > SHOWN ? `${text.slice(0, SHOWN - 3)}...` : text;
}

// `db` or `tx`: the object whose exec() and transaction() the message names.
function owner(where) {
  return where.startsWith('tx.') ? 'tx' : 'db';
}

// The layer's error for a native refusal, or `error` itself.
function explainRefusal(where, error) {
  if (where === undefined || error === null || typeof error !== 'object' || error.code !== 'ERR_INVALID_ARG_VALUE') {
    return error;
  }
  const on = owner(where);
  if (typeof error.tail === 'string') {
    return invalidArgValue(where, 'sql', `has more than one statement (nothing ran; '${shown(error.tail)}' ` +
      `follows the first): run scripts with ${on}.exec()`);
  }
  if (error.transactionControl !== true) return error;
  if (error.leftOpen === true) {
    return invalidArgValue(where, 'sql', 'leaves a transaction open (it was rolled back): ' +
      'use db.transaction(fn), which keeps other callers\' calls out of it');
  }
  if (typeof error.statement === 'string') {
    return invalidArgValue(where, 'sql', `controls the transaction it runs in ('${shown(error.statement)}' did not run): ` +
      'a transaction of db.transaction() ends when its function settles');
  }
  return invalidArgValue(where, 'sql', 'controls a transaction (nothing ran): use db.transaction(fn), ' +
    'which keeps other callers\' calls out of it');
}

module.exports = { explainRefusal };
