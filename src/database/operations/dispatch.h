// The hand-over of asynchronous operations to the host's thread pool, once per
// environment.
//
// An operation is not one pool work item of its own: it joins the environment's
// ready list, and a few pool work items (runners, at most as many as the pool has
// threads: UV_THREADPOOL_SIZE, default 4) take operations from that list one after
// another and run their execute steps. Finished operations join a done list, and
// one async handle brings them back to the JavaScript thread, where each completes
// inside its own async context ("tarnwick.<Class>.<Operation>", the same resource
// async_hooks saw before), so callbacks, microtasks and uncaught exceptions behave
// as they did with one work item per operation.
//
// Why: queueing a pool work item wakes a sleeping pool thread through the kernel, on
// the JavaScript thread, for every operation. A runner that is already running picks
// the next operation up without that; a runner whose list ran empty stays ready for
// a short while (kReadyWindow) before it returns its thread to the pool, so
// operations issued one at a time (each awaited before the next) are not woken
// through the kernel either. The way back likewise: the JavaScript thread, having
// completed what was done while operations are still running, waits a little for
// their completions before it returns to the event loop (kLingerWait, at most
// kLingerBudget per turn of the loop), so a runner need not wake it through the
// kernel. Both waits are bounded and happen only while operations flow: an idle
// process has no thread spinning.
//
// Waiting adapts to the machine (core/cpu_budget.h: the affinity mask capped by the
// cgroup CPU quota). With fewer than two CPUs nothing spins: the spinner would hold
// the CPU the other side needs. Elsewhere a runner waits only while recent calls
// arrived faster than its window, and the JavaScript thread only while recent
// execute steps were shorter than its own; a kept spin offers the CPU to other
// threads between rounds.
//
// Where the pool wins nothing, short calls skip it (BatchOperation::inlineCostNs:
// gets, runs and alls whose last run was short, of read-only statements or of
// writes of rows outside a transaction, on connections that cannot call JavaScript
// from inside SQLite): on one CPU always (up to a batch budget, inlineBatchRoom),
// elsewhere when no runner waits for work and calls come slowly (a nearly idle
// service), the step about as cheap as the two thread wake-ups it saves. The
// execute step then runs on the JavaScript thread at dispatch, never before an
// earlier operation of its connection, and the completion is delivered from the
// done list like any other: callbacks stay asynchronous. Such a step never holds
// the event loop for long: one that would wait for another connection's lock, or
// runs past a stop (kInlineStopNs), is stopped before it delivered or committed
// anything and goes to the pool, to run again from the start, a batch from the
// member it stopped (callbacks/progress.h).
//
// How many runners: as many as there are ready operations, up to the pool's size,
// except for calls whose last run was short (kShortCallNs). Those keep only as many
// runners busy as the JavaScript thread can feed: the smoothed time of an execute
// step over that of a completion on the JavaScript thread, never fewer than two (one
// connection's long step must not hold up the others'). A runner beyond that leaves
// when it would take its next operation. More runners than that only waited, and
// with several connections of one file they contend for SQLite's locks of the file
// (the shared-memory index's mutex and file locks) on every transaction.
//
// Fairness: a runner that has run for kRunnerBudget while operations keep arriving
// gives its pool thread back (its completion on the JavaScript thread queues a new
// runner), so other users of the pool are not starved.
//
// Teardown: runners are ordinary async work, so the environment waits for them
// before its cleanup hooks run; an async cleanup hook then frees what is still on
// the lists (without calling JavaScript) and closes the async handle. When the
// environment goes away with operations ready (process.exit(), Worker.terminate()),
// stopDispatching keeps the runners from starting them, so the host's wait for the
// pool is not spent on work whose outcome nobody will see.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/napi_setup.h"

namespace tarnwick {

class AsyncOperation;

// JavaScript thread: hands `operation` over to the pool. Its execute step runs on
// a pool thread; its completion (AsyncOperation::finish) on this thread.
void dispatchOperation(napi_env env, AsyncOperation* operation);

// JavaScript thread: how many calls expected to take `eachNs` each a batch may hold
// to run on the JavaScript thread where that always pays (one CPU: its budget
// there); elsewhere no bound. At least 1.
size_t inlineBatchRoom(uint64_t eachNs);

// A source of notifications posted from pool threads (hook events) whose waiting
// items are delivered before each batch of completions: what an operation caused
// reaches its listeners before the operation's callback, also when completions are
// taken without a turn of the event loop.
class WaitingNotifications {
 public:
  // JavaScript thread: delivers what is waiting, if anything.
  virtual void deliverWaiting() = 0;

 protected:
  ~WaitingNotifications() = default;
};

// JavaScript thread, when the environment goes away (database/environment_end.h):
// runners take no more operations (those still ready are freed at teardown, without
// completing); operations now inside their execute step; operations dispatched
// and not yet completed.
void stopDispatching(napi_env env);
int executingOperations(napi_env env);
bool operationsInFlight(napi_env env);
// JavaScript thread: `hook` runs whenever an operation is dispatched while none was
// in flight.
void whenOperationsStart(napi_env env, void (*hook)(napi_env));

// JavaScript thread: starts and stops delivering `source` before completions.
void watchNotifications(napi_env env, WaitingNotifications* source);
void unwatchNotifications(napi_env env, WaitingNotifications* source);

}  // namespace tarnwick
