'use strict';
// Loads the native add-on and gives its classes an event-emitter `emit`, which the
// add-on calls for "open", "close", "error" and the hook events.

const { EventEmitter } = require('node:events');
const { loadBinding } = require('./binding.js');
const { watchLongReads, unwatchLongReads } = require('./long-reads.js');

const binding = loadBinding();

for (const name of ['Database', 'Statement', 'Backup', 'Session', 'Blob']) {
  const cls = binding[name];
  if (typeof cls === 'function' && cls.prototype) {
    Object.setPrototypeOf(cls.prototype, EventEmitter.prototype);
  }
}

// Connection hooks follow their listeners: the first "change" (or "trace", ...)
// listener turns the hook on through configure(), removing the last turns it off.
// The add-on makes Database objects natively, so there is no constructor to set this
// up in; the listener methods of the prototype keep the hooks in step instead.
//
// configure() on a closed connection reports "Database is closed", so hooks are only
// switched while that cannot happen: turned on while opening or open, turned off
// while open (a hook turned on during the open is switched off again once it
// succeeded), never once a close was asked for (close takes every hook down; after a
// failed close they are switched on again for the listeners there are).
const HOOK_EVENTS = ['trace', 'profile', 'change', 'commit', 'rollback', 'wal', 'preupdate'];
const HOOKS = new Set(HOOK_EVENTS);
const hookStates = new WeakMap();

function hookState(db) {
  let state = hookStates.get(db);
  if (state === undefined) {
    state = { on: new Set(), closesPending: 0, closed: false };
    hookStates.set(db, state);
  }
  return state;
}

function syncHook(db, type) {
  const state = hookState(db);
  if (state.closed || state.closesPending > 0) return;
  const wanted = db.listenerCount(type) > 0;
  if (wanted === state.on.has(type)) return;
  if (!wanted && !db.open) return;  // opening (synced on "open") or the open failed
  if (wanted) state.on.add(type);
  else state.on.delete(type);
  db.configure(type, wanted);
}

function syncAllHooks(db) {
  for (const type of HOOK_EVENTS) syncHook(db, type);
}

function followHooks(proto) {
  const base = EventEmitter.prototype;
  // once/prependOnceListener and the once wrapper go through these.
  for (const name of ['addListener', 'on', 'prependListener', 'removeListener', 'off']) {
    const original = base[name];
    proto[name] = function (type, listener) {
      original.call(this, type, listener);
      if (HOOKS.has(type)) syncHook(this, type);
      return this;
    };
  }
  proto.removeAllListeners = function (type) {
    base.removeAllListeners.apply(this, arguments);
    if (arguments.length === 0) syncAllHooks(this);
    else if (HOOKS.has(type)) syncHook(this, type);
    return this;
  };
  proto.emit = function (type) {
    if (type === 'open') {
      syncAllHooks(this);
      watchLongReads(this);
    }
    return base.emit.apply(this, arguments);
  };
  const nativeClose = proto.close;
  proto.close = function (callback) {
    // Invalid callbacks are refused natively, nothing scheduled.
    if (callback !== undefined && typeof callback !== 'function') return nativeClose.call(this, callback);
    const state = hookState(this);
    state.closesPending++;
    return nativeClose.call(this, function (err) {
      state.closesPending--;
      // Switching the hooks on again queues work, and starting it may run other
      // callbacks at once; one of them throwing must not take this answer with it.
      try {
        if (!err) {
          state.closed = true;
          unwatchLongReads(this);
        } else if (this.open && state.closesPending === 0) {
          state.on.clear();
          syncAllHooks(this);
        }
      } finally {
        if (callback !== undefined) callback.call(this, err);
        else if (err) this.emit('error', err);
      }
    });
  };
}

followHooks(binding.Database.prototype);
// Query methods and preparations publish to the "tarnwick:query" TracingChannel.
require('./tracing.js').traceCallbackApi(binding);
require('./database-extras.js').installDatabaseExtras(binding);

// captureStacks(true): errors handed to callbacks carry the frames of the call that
// issued the operation (see call-sites.js); TARNWICK_CAPTURE_STACKS=1 turns it on
// at load.
const callSites = require('./call-sites.js');
binding.captureStacks = (enabled) => callSites.captureStacks(binding, enabled);
if (process.env.TARNWICK_CAPTURE_STACKS === '1') binding.captureStacks(true);

// `constants`: the constants above as one frozen object (not enumerable, so the
// module's own keys stay the classes, functions and constants).
Object.defineProperty(binding, 'constants', {
  get: () => require('./constants.js').constants,
  configurable: true,
});

module.exports = binding;
