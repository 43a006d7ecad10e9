// Ending an environment's SQLite work when the environment goes away. The host waits
// for every worker step of an environment before the process exits (process.exit())
// or the Worker's thread ends (Worker.terminate()), so a statement that never ends,
// or queued steps that each wait out a busy lock, would hold it up for good. When
// the environment goes, running statements of its connections are interrupted,
// steps that have not started return at once (stopDispatching, database/operations/dispatch.h), and JavaScript
// callbacks that workers wait for fail as shutting down; nothing queued behind them
// is dispatched any more.
#pragma once

#include "core/napi_setup.h"

namespace tarnwick {

class Database;

// JS thread, once per environment (the first Database): watches for the environment
// going away, through the process's "exit" event and the environment's clean-up.
void watchEnvironmentEnd(napi_env env);

// JS thread: the environment's live connections, whose running statements are
// interrupted when it goes.
void addLiveConnection(napi_env env, Database* db);
void removeLiveConnection(napi_env env, Database* db);

}  // namespace tarnwick
