'use strict';
// Lane: the first-in, first-out runner behind every asynchronous call of the
// layer on one connection. One job runs at a time, in arrival order, so a caller's
// work never overlaps another's and a transaction (a job that holds its lane until
// it ended, running its own work on a lane of its own) sees nothing else.
//
// A job is started with `start(job)` and ends with `lane.finish(job, err, value)`;
// the callback style keeps the common path to one Promise per call. An AbortSignal
// removes a waiting job (it never starts, and leaves in constant time) and asks a
// running one to stop through `lane.stop(true)` (the connection's cancellation,
// in force until the job has ended, then `lane.stop(false)`).
//
// Jobs that end at once (refused at their start) do not start the next from inside
// their own end: one dispatch loop runs them all, so however many are refused in a
// row the stack stays flat.

const { abortError, ensureCode } = require('../errors.js');

// Calls of a train started at once at most: more wait as jobs (lighter than the
// native calls), and join as the train's calls complete.
const MAX_RIDERS = 1024;

class Job {
  constructor(lane, start, signal, alone = false) {
    this.lane = lane;
    this.start = start;
    this.signal = signal;
    this.alone = alone;
    this.resolve = null;
    this.reject = null;
    this.state = 0;  // 0 waiting, 1 running, 2 ended
    this.aborted = false;
    this.onAbort = null;
    this.stopping = false;    // the connection's cancellation is on for it
    this.next = null;
    this.previous = null;
    this.waited = false;      // it was queued before it started
    this.scope = null;        // set by the connection
    this.task = null;         // the connection's work, started by `start`
    this.key = null;          // calls of one statement, kind and row mode share a key
    this.rider = false;       // it joined the train of calls of its key
    this.childScope = undefined;  // a transaction's own scope
    this.cancel = undefined;  // a transaction's abort
  }
}

// The executor of every job's Promise: one shared function rather than a closure
// per call, handed its job through `capturing`.
let capturing = null;
function capture(resolve, reject) {
  capturing.resolve = resolve;
  capturing.reject = reject;
}

class Lane {
  // `stop(true)` cancels whatever runs on the connection now, `stop(false)` ends that.
  constructor(stop) {
    this.stop = stop;
    this.dispatching = false;  // the dispatch loop runs (a job ending meanwhile leaves it to it)
    this.running = null;
    this.head = null;
    this.tail = null;
    this.held = 0;  // synchronous holders (a running synchronous transaction)
    this.load = 0;  // jobs waiting or running (a read pool picks the least loaded)
    // A train: calls with the key of the job that runs are started beside it while
    // nothing else waits, since the native statement queue runs the calls of one
    // statement one at a time in their order, and runs queued ones in one batch.
    this.train = null;  // the key of the jobs running now
    this.riding = 0;    // jobs running beside `running` on its train
    // Called (with no argument) whenever the lane becomes idle.
    this.onIdle = null;
  }

  get idle() {
    return this.running === null && this.riding === 0 && this.head === null && this.held === 0;
  }

  // Queues `start` and returns the Promise of its outcome.
  submit(start, signal, alone = false) {
    return this.enqueue(new Job(this, start, signal, alone));
  }

  // Queues a job made for this lane and returns the Promise of its outcome.
  enqueue(job) {
    const signal = job.signal;
    if (signal !== undefined && signal.aborted) return Promise.reject(abortError(signal));
    capturing = job;
    const promise = new Promise(capture);
    capturing = null;
    try {
      this.load++;
      if (signal !== undefined) {
        job.onAbort = () => this.abort(job);
        signal.addEventListener('abort', job.onAbort, { once: true });
      }
      if (this.startsNow(job)) this.run(job);
      else if (this.head === null && this.joins(job)) this.ride(job);
      else this.append(job);
    } catch (error) {
      job.reject(ensureCode(error));
    }
    return promise;
  }

  startsNow() {
    return this.running === null && this.riding === 0 && this.head === null && this.held === 0;
  }

  // Whether `job` may run beside the running jobs. A registration waiting to land
  // (the connection's barrier) defers the job's start, which would reorder the train.
  joins(job) {
    return job.key !== null && job.key === this.train && this.riding < MAX_RIDERS && this.held === 0 &&
      !job.scope.connection.barrier;
  }

  append(job) {
    job.waited = true;
    job.previous = this.tail;
    if (this.tail === null) this.head = job;
    else this.tail.next = job;
    this.tail = job;
  }

  // Takes the first waiting job out.
  shift() {
    const job = this.head;
    this.head = job.next;
    if (this.head === null) this.tail = null;
    else this.head.previous = null;
    job.next = null;
    return job;
  }

  run(job) {
    this.running = job;
    this.train = job.key;
    this.launch(job);
  }

  // Marks a job running and starts it; a start that throws ends the job at once.
  launch(job) {
    job.state = 1;
    try {
      job.start(job);
    } catch (error) {
      this.finish(job, ensureCode(error));
    }
  }

  ride(job) {
    this.riding++;
    job.rider = true;
    this.launch(job);
  }

  // Ends a running job; the first call counts.
  finish(job, error, value) {
    if (job.state === 2) return;
    job.state = 2;
    this.load--;
    if (job.onAbort !== null) job.signal.removeEventListener('abort', job.onAbort);
    if (job.stopping) {
      job.stopping = false;
      this.stop(false);
    }
    if (job.rider) this.riding--;
    else if (this.running === job) this.running = null;
    if (job.aborted && error !== undefined && error !== null) job.reject(abortError(job.signal));
    else if (error !== undefined && error !== null) job.reject(error);
    else job.resolve(value);
    this.dispatch();
  }

  abort(job) {
    if (job.state === 2 || job.aborted) return;
    job.aborted = true;
    if (job.state === 0) {
      job.state = 2;
      this.load--;
      this.unlink(job);
      job.reject(abortError(job.signal));
      return;
    }
    // Running: the cancellation stays on until the job has ended, so it also stops
    // a statement that had not started stepping yet.
    if (typeof job.cancel === 'function') {
      job.cancel();
      return;
    }
    job.stopping = true;
    this.stop(true);
  }

  unlink(job) {
    if (job.previous === null) this.head = job.next;
    else job.previous.next = job.next;
    if (job.next === null) this.tail = job.previous;
    else job.next.previous = job.previous;
    job.next = job.previous = null;
  }

  dispatch() {
    if (this.dispatching) return;  // the loop below sees what changed
    this.dispatching = true;
    try {
      while (this.held === 0 && this.head !== null) {
        const free = this.running === null && this.riding === 0;
        if (!free && !this.joins(this.head)) break;
        const job = this.shift();
        if (free) this.run(job);
        else this.ride(job);
      }
    } finally {
      this.dispatching = false;
    }
    if (this.idle) {
      this.train = null;
      if (this.onIdle !== null) this.onIdle();
    }
  }
}

// A lane whose jobs run side by side, for a read pool's readers: independent reads,
// never a transaction, so nothing needs them one at a time, and queued reads of one
// statement then reach the native statement queue together (which runs them in one
// batch). A job submitted `alone` (the close) waits for the running ones and runs by
// itself. Aborting a running read does not interrupt the reader (that would stop the
// other reads too): the read completes as it would have.
class ParallelLane extends Lane {
  constructor(stop) {
    super(stop);
    this.active = 0;  // running jobs besides `running` (the job that runs alone)
  }

  get idle() {
    return this.active === 0 && super.idle;
  }

  startsNow(job) {
    return this.head === null && this.running === null && (!job.alone || this.active === 0);
  }

  joins() {
    return false;
  }

  run(job) {
    if (job.alone) {
      super.run(job);
      return;
    }
    this.active++;
    this.launch(job);
  }

  finish(job, error, value) {
    if (job.state === 1 && !job.alone) this.active--;
    super.finish(job, error, value);
  }

  abort(job) {
    if (job.state === 1 && !job.alone) return;
    super.abort(job);
  }

  dispatch() {
    if (this.dispatching) return;
    this.dispatching = true;
    try {
      while (this.running === null && this.held === 0 && this.head !== null) {
        if (this.head.alone && this.active > 0) break;
        this.run(this.shift());
      }
    } finally {
      this.dispatching = false;
    }
    if (this.idle && this.onIdle !== null) this.onIdle();
  }
}

module.exports = { Job, Lane, ParallelLane };
