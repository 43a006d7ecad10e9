#include "callbacks/js_call_channel.h"

#include <algorithm>

#include "callbacks/js_call_answer.h"
#include "callbacks/js_callback_registration.h"
#include "core/addon_data.h"
#include "core/cpu_budget.h"
#include "core/emit.h"
#include "core/errors.h"
#include "core/uv_lock.h"
#include "database/database.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick {
namespace {

// How long a poster spins before it sleeps, and how long a drain that has just
// answered a request waits for the next one before it returns to the event loop. A
// statement calling a function row after row posts its next request well within
// these times, so neither side goes to sleep between calls.
constexpr uint64_t kPosterSpinNs = 50000;
constexpr uint64_t kDrainLingerNs = 10000;
// Requests answered per wake-up before the drain yields: it then returns to the
// event loop unless another request is already waiting (a poster that has just been
// answered has usually not posted again yet), in which case it posts a fresh
// wake-up for it.
constexpr unsigned kRequestsPerWakeUp = 256;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins until `ready` is set or `budgetNs` has passed; the clock is read every 64
// rounds.
template <typename Ready>
bool spinFor(uint64_t budgetNs, Ready ready) {
  uint64_t deadline = 0;
  for (unsigned round = 0;; round++) {
    if (ready()) return true;
    cpuRelax();
    if ((round & 63) == 63) {
      uint64_t now = uv_hrtime();
      if (deadline == 0) {
        deadline = now + budgetNs;
      } else if (now >= deadline) {
        return ready();
      }
    }
  }
}

// Spinning only pays while the other side has a core of its own: posters spin only
// while fewer of them spin than there are cores besides one for JavaScript, and a
// drain lingers only on a machine with more than one core.
unsigned cores() {
  static const unsigned count = std::max(1u, static_cast<unsigned>(availableCpus()));
  return count;
}
std::atomic<int> gSpinningPosters{0};

}  // namespace

std::string shuttingDownMessage(const std::string& name) {
  return "the JavaScript environment is shutting down; user-defined function '" + name +
         "' cannot run";
}

void callOnJsThread(Database& db, JsCallRequest& request) {
  if (db.callbacks().channel == nullptr) {
    request.failShuttingDown();
    return;
  }
  db.callbacks().channel->call(request);
}

bool ensureCallChannel(Database& db) {
  if (db.callbacks().channel == nullptr) db.callbacks().channel = JsCallChannel::create(db.Env());
  return db.callbacks().channel != nullptr;
}

// ---- JsCallRequest ----

JsCallRequest::JsCallRequest(JsCallbackRegistration* reg, Database* db, CallKind callKind)
    : kind(callKind), registration(reg), answerer(nullptr), connection(db) {}

JsCallRequest::JsCallRequest(JsCallAnswerer* own, Database* db, CallKind callKind)
    : kind(callKind), registration(nullptr), answerer(own), connection(db) {}

void JsCallRequest::failShuttingDown() {
  fail(answerer != nullptr ? answerer->shuttingDownText() : shuttingDownMessage(registration->name));
}

JsCallRequest::~JsCallRequest() = default;

// The answer normally arrives while the poster spins, and then neither side touches
// the mutex. Only a poster that gives up spinning announces, under the mutex, that
// it sleeps; the answering
// side then sets done and signals under the mutex, so the poster (which needs the
// mutex to return from the wait) cannot free the request before that side has let go.
void JsCallRequest::waitUntilDone() {
  bool answered = false;
  if (gSpinningPosters.fetch_add(1, std::memory_order_relaxed) < static_cast<int>(cores()) - 1) {
    answered = spinFor(kPosterSpinNs, [this] { return state_.load(std::memory_order_acquire) == kDone; });
  }
  gSpinningPosters.fetch_sub(1, std::memory_order_relaxed);
  if (answered) return;
  std::unique_lock<std::mutex> guard(lock_);
  int expected = kPending;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    condition_.wait(guard, [this] { return state_.load(std::memory_order_acquire) == kDone; });
  }
}

void JsCallRequest::markDone() {
  int expected = kPending;
  if (state_.compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> guard(lock_);
  state_.store(kDone, std::memory_order_release);
  condition_.notify_one();
}

// ---- JsCallChannel ----

JsCallChannel::JsCallChannel() { initMutexOrAbort(&lock_); }

JsCallChannel::~JsCallChannel() { uv_mutex_destroy(&lock_); }

JsCallChannel* JsCallChannel::create(napi_env env, const char* name) {
  auto* channel = new JsCallChannel();
  napi_value resourceName = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  bool made =
      napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resourceName) == napi_ok &&
      napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, channel,
                                      finalizeEntry, channel, dispatchEntry,
                                      &tsfn) == napi_ok;
  if (!made) {
    delete channel;
    return nullptr;
  }
  // An idle channel never keeps the event loop alive; a call in progress does not
  // need it to, because the statement's own async work does.
  napi_unref_threadsafe_function(env, tsfn);
  channel->tsfn_ = tsfn;
  channel->holds_ = 2;  // the connection and the thread-safe function
  channel->env_ = env;
  channel->linkLive();
  return channel;
}

void JsCallChannel::linkLive() {
  AddonData* data = getAddonData(env_);
  if (data == nullptr) return;
  live_ = true;
  nextLive_ = data->liveCallChannels;
  if (nextLive_ != nullptr) nextLive_->previousLive_ = this;
  data->liveCallChannels = this;
}

void JsCallChannel::unlinkLive() {
  if (!live_) return;
  live_ = false;
  if (previousLive_ != nullptr) {
    previousLive_->nextLive_ = nextLive_;
  } else if (AddonData* data = getAddonData(env_)) {
    data->liveCallChannels = nextLive_;
  }
  if (nextLive_ != nullptr) nextLive_->previousLive_ = previousLive_;
  previousLive_ = nextLive_ = nullptr;
}

void JsCallChannel::closeAllForExit(napi_env env) {
  AddonData* data = getAddonData(env);
  JsCallChannel* channel = data != nullptr ? data->liveCallChannels : nullptr;
  while (channel != nullptr) {
    JsCallChannel* next = channel->nextLive_;
    channel->closeForExit();
    channel = next;
  }
}

// JS thread: closes the channel and also hands back the request being answered, if
// any (its answer is running further up this thread's stack and may never resume).
void JsCallChannel::closeForExit() {
  UvLock guard(&lock_);
  closeLocked();
  if (answering_ != nullptr && !answering_->detached) {
    answering_->failShuttingDown();
    answering_->markDone();
    *answeringOwned_ = false;
  }
  answering_ = nullptr;
}

void JsCallChannel::release() {
  napi_threadsafe_function tsfn = nullptr;
  bool freeNow = false;
  {
    UvLock guard(&lock_);
    tsfn = tsfn_;
    dropHoldLocked(freeNow);
  }
  // Whatever is still queued (detached releases) is dispatched before the
  // thread-safe function closes and finalizes.
  if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  if (freeNow) delete this;
}

bool JsCallChannel::call(JsCallRequest& request) {
  if (enqueue(&request) == Posted::Closed) {
    request.failShuttingDown();
    return false;
  }
  // Even if the channel closes meanwhile, whoever closes it answers the request.
  request.waitUntilDone();
  return true;
}

void JsCallChannel::postDetached(JsCallRequest* request) {
  request->detached = true;
  if (enqueue(request) == Posted::Closed) delete request;
}

JsCallChannel::Posted JsCallChannel::enqueue(JsCallRequest* request) {
  UvLock guard(&lock_);
  if (closed_) return Posted::Closed;
  request->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = request;
  } else {
    head_ = request;
  }
  tail_ = request;
  waiting_.store(true, std::memory_order_release);
  if (!wakeScheduled_ && !postWakeUpLocked()) {
    // The thread-safe function is closing: nobody would ever answer. The request
    // just queued is failed (and woken) together with the others.
    closeLocked();
  }
  return Posted::Queued;
}

// Under lock_. Posting under the channel's lock keeps the finalizer (which takes
// the lock) from tearing the thread-safe function down in the middle of the call.
bool JsCallChannel::postWakeUpLocked() {
  if (tsfn_ == nullptr) return false;
  holds_++;
  if (napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
    holds_--;
    return false;
  }
  wakeScheduled_ = true;
  return true;
}

// Under lock_: no more posting; every waiting request fails with the shutting-down
// message and is handed back (detached ones are freed, their state abandoned: the
// environment is going away).
void JsCallChannel::closeLocked() {
  closed_ = true;
  JsCallRequest* request = head_;
  head_ = tail_ = nullptr;
  waiting_.store(false, std::memory_order_relaxed);
  while (request != nullptr) {
    JsCallRequest* next = request->next_;
    if (request->detached) {
      delete request;
    } else {
      request->failShuttingDown();
      request->markDone();
    }
    request = next;
  }
}

void JsCallChannel::dropHoldLocked(bool& freeNow) { freeNow = --holds_ == 0; }

// Takes the oldest waiting request. When none is waiting and `lingered` is still
// false, waits a little for one first (the caller has just answered a request, so
// its poster is probably about to post the next). Returns null, with the wake-up
// given back, when nothing came.
JsCallRequest* JsCallChannel::takeNext(bool& lingered) {
  for (;;) {
    {
      UvLock guard(&lock_);
      JsCallRequest* request = head_;
      if (request != nullptr) {
        head_ = request->next_;
        if (head_ == nullptr) {
          tail_ = nullptr;
          waiting_.store(false, std::memory_order_relaxed);
        }
        return request;
      }
      if (lingered || closed_) {
        wakeScheduled_ = false;
        return nullptr;
      }
    }
    lingered = true;
    if (cores() > 1) spinFor(kDrainLingerNs, [this] { return waiting_.load(std::memory_order_acquire); });
  }
}

void JsCallChannel::drain(napi_env env) {
  if (envShuttingDown(env, false)) {
    UvLock guard(&lock_);
    closeLocked();
    return;
  }
  // One handle scope for the whole drain, which answers at most
  // kRequestsPerWakeUp requests of a few handles each.
  Napi::HandleScope scope(env);
  std::vector<napi_value> argv;
  argv.reserve(8);
  bool lingered = true;  // nothing answered yet: do not wait for more
  for (unsigned answered = 0;; answered++) {
    if (answered == kRequestsPerWakeUp) {
      // Yield: keep the wake-up scheduled and post a fresh one for the rest.
      UvLock guard(&lock_);
      if (head_ == nullptr) {
        wakeScheduled_ = false;
      } else if (!postWakeUpLocked()) {
        closeLocked();
      }
      return;
    }
    JsCallRequest* request = takeNext(lingered);
    if (request == nullptr) return;
    bool owned = true;
    answering_ = request;
    answeringOwned_ = &owned;
    bool alive = answerRequest(Napi::Env(env), *request, argv, owned);
    answering_ = nullptr;
    answeringOwned_ = nullptr;
    if (!owned) return;  // handed back while the process exits; the channel is closed
    lingered = request->detached;
    // A detached request may hold the last count on its answerer.
    JsCallAnswerer* answerer = request->detached ? nullptr : request->answerer;
    if (answerer != nullptr) answerer->retain();
    finishAnswered(request);
    if (answerer != nullptr) {
      if (alive) alive = answerer->afterAnswer(Napi::Env(env));
      answerer->release();
    }
    if (!alive) {
      UvLock guard(&lock_);
      closeLocked();
      return;
    }
  }
}

void JsCallChannel::finishAnswered(JsCallRequest* request) {
  if (request->detached) {
    delete request;
  } else {
    request->markDone();
  }
}

void JsCallChannel::dispatchEntry(napi_env env, napi_value, void* context, void*) {
  auto* channel = static_cast<JsCallChannel*>(context);
  if (env != nullptr) {
    channel->drain(env);
  } else {
    // The thread-safe function is being torn down with this wake-up still queued.
    UvLock guard(&channel->lock_);
    channel->closeLocked();
  }
  bool freeNow = false;
  {
    UvLock guard(&channel->lock_);
    channel->dropHoldLocked(freeNow);
  }
  if (freeNow) delete channel;
}

void JsCallChannel::finalizeEntry(napi_env, void* data, void*) {
  auto* channel = static_cast<JsCallChannel*>(data);
  channel->unlinkLive();
  bool freeNow = false;
  {
    UvLock guard(&channel->lock_);
    channel->closeLocked();
    channel->tsfn_ = nullptr;
    channel->dropHoldLocked(freeNow);
  }
  if (freeNow) delete channel;
}

}  // namespace tarnwick
