// Backup: one SQLite online backup between a Database's connection and a second
// connection the backup opens itself on a file, in either direction (the file as the
// destination or as the source). The initialisation goes through the connection's
// queue; steps and the finish go through the backup's own queue
// (database/operations/child_operation.h).
//
// Threads: every method, getter, start and completion step runs on the JavaScript
// thread. The worker steps (initialise, step, finish) write the SQLite handles and
// the result fields while `locked` keeps every other operation of the backup away;
// the JavaScript thread touches the handles only while no operation runs.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/addon_data.h"
#include "database/child_object.h"
#include "database/operations/child_operation.h"
#include "database/database.h"

namespace tarnwick {

class Backup : public Napi::ObjectWrap<Backup>, public ChildObject {
 public:
  static constexpr ClassId kClassId = ClassId::Backup;
  static constexpr const char* kClassName = "Backup";
  using Operation = ChildOperation<Backup>;

  static Napi::Function defineClass(Napi::Env env);
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);

  explicit Backup(const Napi::CallbackInfo& info);
  ~Backup() override;

  // ---- Queue (JavaScript thread) ----
  // Fails every queued call with "Backup is already finished" (freed silently while
  // the environment shuts down).
  void failQueue() override;
  // Its initialisation was dropped undispatched: a closed connection ends it as failed.
  void openNeverRan() override;
  // The connection's close ends a running backup: left running it would hold the
  // connection open (as source) or step into a connection that no longer exists (as
  // destination). One still waiting for its initialisation stays: that waits behind
  // the close in the connection's queue, and fails or runs with the close.
  void connectionGoing(Teardown mode) override;

  // Marks the backup finished (failed unless it completed), fails its queue, closes
  // the handles and leaves the connection's list.
  void finishAll();
  // Closes the backup and the second connection (any thread, while no operation runs).
  void releaseHandles();
  // JS thread: once the handles are released, a backup into the connection lets the
  // connection's other work run again.
  void stopWritingIfReleased();

  // ---- Worker steps (one operation of the backup runs at a time) ----
  // The initialisation made the backup object, on `other` (the connection opened on
  // the file) and the Database's connection, writing into `dest`.
  void adoptHandles(sqlite3_backup* handle, sqlite3* other, sqlite3* dest) {
    backupHandle = handle;
    otherConnection = other;
    destConnection = dest;
  }
  // What one step saw: copied into the backup by its completion (noteStep).
  struct StepProgress {
    bool stepped = false;  // false: no handle, the previous outcome stands
    int32_t remaining = -1;
    int32_t pageCount = -1;
  };
  // Copies up to `pages` pages (all when negative), the progress into `progress` and
  // the result into the backup's outcome. With a non-empty `retry`, an error not
  // listed in it releases the handles (the backup then fails).
  void stepPages(int32_t pages, const std::vector<int32_t>& retry, StepProgress& progress);

  // ---- Completions (JavaScript thread) ----
  // The initialisation's outcome becomes the backup's.
  void noteInitialised(int32_t status) { outcome = status; }
  // Takes the step's progress and marks the backup completed (last page copied) or
  // failed (handles released after an error); returns the step's outcome.
  int32_t noteStep(const StepProgress& progress);
  // The text of the last failed step.
  const std::string& outcomeText() const { return outcomeMessage; }

 private:
  // ---- Fields ----
  sqlite3_backup* backupHandle = nullptr;  // see the threads note above
  sqlite3* otherConnection = nullptr;      // same rule: the connection opened on the file
  sqlite3* destConnection = nullptr;       // same rule: whichever of the two is the destination
  bool completed = false;                  // JS thread
  bool failed = false;                     // JS thread
  int32_t remaining = -1;                  // JS thread, copied from the last step
  int32_t pageCount = -1;                  // JS thread, copied from the last step
  int32_t outcome = 0;                     // the running operation's worker, then its completion
  std::string outcomeMessage;              // text belonging to outcome, same thread rule
  Napi::Reference<Napi::Value> retryErrors;  // JS thread: the last array assigned
  bool holdsConnection = false;            // JS thread: still on db's list of children

  Napi::Value Step(const Napi::CallbackInfo& info);
  Napi::Value Finish(const Napi::CallbackInfo& info);
  Napi::Value GetIdle(const Napi::CallbackInfo& info);
  Napi::Value GetCompleted(const Napi::CallbackInfo& info);
  Napi::Value GetFailed(const Napi::CallbackInfo& info);
  Napi::Value GetRemaining(const Napi::CallbackInfo& info);
  Napi::Value GetPageCount(const Napi::CallbackInfo& info);
  Napi::Value GetRetryErrors(const Napi::CallbackInfo& info);
  Napi::Value SetRetryErrors(const Napi::CallbackInfo& info);

  // Marks the backup finished: failed unless it completed.
  void markFinished();
  // Leaves the connection's list.
  void leaveConnection();
};

}  // namespace tarnwick
