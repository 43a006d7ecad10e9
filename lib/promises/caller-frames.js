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

// Gives `error` the frames of the code that awaits it, unless it has frames of
// the calling code already (a JavaScript error of the caller's own, or one made
// while the call was issued).
function addCallerFrames(error) {
  if (error === null || typeof error !== 'object') return;
  // Errors made by the add-on have no stack under Bun: it starts with their message.
  const stack = typeof error.stack === 'string' ? error.stack : `${error.name}: ${error.message}`;
  if (callerFrames(stack).length > 0) return;
  const here = {};
  Error.captureStackTrace(here);
  const frames = callerFrames(here.stack);
  if (frames.length === 0) return;
  const at = stack.indexOf('\n    at ');
  error.stack = `${at === -1 ? stack : stack.slice(0, at)}\n${frames.join('\n')}`;
}

// Rejects the Promise whose `resolve` this is with `error`, carrying the frames
// of its awaiting callers. The reaction that throws runs once the call's Promise
// follows it, so V8 can walk from it to the awaiting code.
function rejectWithCallerFrames(resolve, error) {
  let open;
  const gate = new Promise((r) => { open = r; });
  resolve(gate.then(() => {
    addCallerFrames(error);
    throw error;
  }));
  open();
}

module.exports = { rejectWithCallerFrames };
