'use strict';
// Caller frames on the errors that come back from the native side. An error
// SQLite reported is made in a callback of the event loop, so its stack has no
// frame of the code that made the call. The rejection is therefore delivered from
// a promise reaction chained into the call's Promise: a stack captured there is
// an async stack trace (V8 follows the chain of promises to the functions that
// await it), and gives the awaiting callers' frames, file and line. Only failures
// take this path: a call that succeeds resolves as before.

const path = require('node:path');

const OWN = path.join(__dirname, '..') + path.sep;  // frames of the layer itself

function callerFrames(stack) {
  const frames = [];
  for (const line of stack.split('\n')) {
    if (!line.startsWith('    at ')) continue;
    if (line.includes(OWN) || line.includes('(node:') || line.startsWith('    at node:')) continue;
    frames.push(line);
  }
  return frames;
}

// Errors whose frames the layer wrote: a call that ends with one of them (a
// transaction whose function such an error failed) adds its own callers below.
const framed = new WeakSet();

// Gives `error` the frames of the code that awaits it, unless it has frames of
// the calling code already (a JavaScript error of the caller's own, or one made
// while the call was issued). `enclosing`: the call ends with what an inner call
// failed with (a transaction with its function's error), so an error the layer
// framed there gets this call's callers after its own.
function addCallerFrames(error, enclosing) {
  if (error === null || typeof error !== 'object') return;
  // Errors made by the add-on have no stack under Bun: it starts with their message.
  const stack = typeof error.stack === 'string' ? error.stack : `${error.name}: ${error.message}`;
  const own = callerFrames(stack);
  if (own.length > 0 && !(enclosing && framed.has(error))) return;
  const here = {};
  Error.captureStackTrace(here);
  const frames = callerFrames(here.stack).filter((frame) => !own.includes(frame));
  if (frames.length === 0) return;
  if (own.length > 0) {
    error.stack = `${stack}\n${frames.join('\n')}`;
    return;
  }
  const at = stack.indexOf('\n    at ');
  error.stack = `${at === -1 ? stack : stack.slice(0, at)}\n${frames.join('\n')}`;
  framed.add(error);
}

// A Promise that rejects with `error`, carrying the frames of the code that
// awaits whatever follows it, once open() is called: the reaction that throws
// must run once the call's Promise follows it, so that V8 can walk from it to
// the awaiting code.
function framedRejection(error, enclosing) {
  let open;
  const gate = new Promise((r) => { open = r; });
  const rejection = gate.then(() => {
    addCallerFrames(error, enclosing);
    throw error;
  });
  return { rejection, open };
}

// Rejects the Promise whose `resolve` this is with `error` and the frames of its
// awaiting callers.
function rejectWithCallerFrames(resolve, error, enclosing = false) {
  const { rejection, open } = framedRejection(error, enclosing);
  resolve(rejection);
  open();
}

// The same for a Promise the add-on settles (a call answered natively): it is
// resolved with the returned one right after this returns, so the gate opens in a
// microtask, which runs before the one in which the call's Promise starts to
// follow it.
function callerFramedRejection(error) {
  const { rejection, open } = framedRejection(error, false);
  queueMicrotask(open);
  return rejection;
}

module.exports = { rejectWithCallerFrames, callerFramedRejection };
