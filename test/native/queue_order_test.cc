// The connection's queue and its ordering rule: what starts next given the queue.
// A small connection model schedules calls the way Database does, and its start
// steps only record what started; the test ends operations itself.
#include "database/operations/queue_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Models a connection whose calls either start at once or wait in a queue, to check which starts
// next. Connection::call and serialCall ask the order whether a call must wait, then enqueue it or
// record it as started. Nothing really runs: a test calls end(), which releases what the operation
// held and dispatches, and the order then calls back into Steps to start or refuse waiting
// entries. The started and refused lists are what the tests compare. The last tests drive the
// order and the queue directly.
struct Op {
  int id;
  const void* owner = nullptr;  // the object the call holds a count on
  bool batchable = true;
};
using OpPtr = std::unique_ptr<Op>;

// Stands in for an object that runs one call at a time. The order reads its state through ready(),
// terminal() and locked. The model sets locked when a call starts and clears it in end().
struct Serial {
  bool isReady = true;
  bool isTerminal = false;
  bool locked = false;
  bool ready() const { return isReady; }
  bool terminal() const { return isTerminal; }
};

using Queue = tarnwick::BasicQueue<OpPtr, Serial>;
using Order = tarnwick::QueueOrder<Queue>;

OpPtr op(int id, const void* owner = nullptr) { return std::make_unique<Op>(Op{id, owner}); }
// A null result becomes -1, so a missing operation shows up as a failed comparison and not a
// crash.
int idOf(const OpPtr& operation) { return operation == nullptr ? -1 : operation->id; }

// Empties the queue while reading it, so it can be the last look a test takes.
std::vector<int> ids(Queue& queue) {
  std::vector<int> out;
  while (!queue.empty()) out.push_back(queue.pop()->id);
  return out;
}

class Connection {
 public:
  Order order;
  std::vector<int> started;  // in start order
  std::vector<int> refused;  // withdrawn calls answered without running
  bool live = true;

  // A connection call, as Database::scheduleAt places it.
  void call(int id, bool exclusive = false) {
    OpPtr operation = op(id);
    // Tag 0 means the call belongs to no hold and goes to the ordinary queue. A tag returned by
    // pushHold() leads to that hold's own queue.
    Queue& target = order.queueFor(order.currentTag);
    if (order.mustWait(target, exclusive)) {
      // In serialize mode the entry is stored as exclusive, which is how waiting calls come to run
      // one at a time.
      order.enqueue(target, std::move(operation), exclusive || order.serializeMode, nullptr, false);
      return;
    }
    order.startTicket();
    // The assignment also clears an old lock: mustWait lets a call through when locked is still
    // set but nothing is pending.
    order.locked = exclusive;
    begin(*operation, exclusive, nullptr);
  }
  // A call of a serial object in ordered mode (Database::scheduleSerialEntry).
  void serialCall(int id, Serial& serial) {
    Queue& target = order.queueFor(order.currentTag);
    // Even on an idle connection the call has to queue if its object is locked or not ready.
    if (order.mustWait(target, false) || !Order::serialFree(serial)) {
      order.enqueue(target, op(id), order.serializeMode, &serial, false);
      return;
    }
    order.startTicket();
    // Set before the call starts, so that a second call on the same object has to queue until
    // end() clears it.
    serial.locked = true;
    begin(Op{id}, false, &serial);
  }
  void dispatch() {
    Steps steps{*this};
    order.dispatch(steps);
  }
  // The operation `id` completes.
  void end(int id) {
    auto it = std::find_if(running_.begin(), running_.end(), [id](const Running& r) { return r.id == id; });
    ASSERT_NE(it, running_.end()) << id << " is not running";
    // Copied out because erasing the element invalidates the iterator.
    Running done = *it;
    running_.erase(it);
    // The object and the connection are both released before dispatch(). Otherwise the next entry
    // would find them still taken and stay queued, with nothing left to start it.
    if (done.serial != nullptr) done.serial->locked = false;
    order.endOperation(done.exclusive);
    dispatch();
  }
  // The innermost hold ends; what was still tagged with it is answered elsewhere.
  void release() {
    order.holds.pop_back();
    // Later calls are untagged unless the test sets a tag again.
    order.currentTag = 0;
    dispatch();
  }

 private:
  struct Running {
    int id;
    bool exclusive;
    Serial* serial;
  };
  std::vector<Running> running_;

  void begin(const Op& operation, bool exclusive, Serial* serial) {
    // Pairs with endOperation() in end(). Both ways of starting, at once and from the queue, come
    // through here, so the two stay balanced.
    order.beginOperation();
    started.push_back(operation.id);
    running_.push_back({operation.id, exclusive, serial});
  }

  // The callbacks that dispatch() uses to act on entries it takes from a queue. It holds a
  // reference to the connection and lives for one dispatch.
  struct Steps {
    Connection& c;
    bool live() const { return c.live; }
    void refuseWithdrawn(OpPtr operation) { c.refused.push_back(operation->id); }
    void startSerial(Serial& serial, OpPtr operation, uint64_t) {
      // The object's own queue: a terminal object fails the call, else it runs.
      if (serial.terminal()) {
        // No operation is begun for a refused call, so no end() is due for it.
        c.refused.push_back(operation->id);
        return;
      }
      serial.locked = true;
      c.begin(*operation, false, &serial);
    }
    // The entry's exclusive flag is not passed in, so it is read back from order.locked, which
    // must be set by the time this is called.
    void start(OpPtr operation) { c.begin(*operation, c.order.locked, nullptr); }
  };
};

using Ids = std::vector<int>;

TEST(QueueOrder, CallsStartInArrivalOrder) {
  Connection c;
  c.call(1);
  c.call(2);
  EXPECT_EQ(c.started, (Ids{1, 2}));  // nothing waits: both run side by side
  c.call(9, true);                    // waits for 1 and 2
  c.call(3);
  c.call(4);                          // behind the waiting entry, not beside 1 and 2
  EXPECT_EQ(c.started, (Ids{1, 2}));
  // Ending 1 starts nothing, as 2 still runs. Ending 2 lets the exclusive 9 start alone, and
  // ending 9 starts 3 and 4 together.
  c.end(1);
  c.end(2);
  c.end(9);
  EXPECT_EQ(c.started, (Ids{1, 2, 9, 3, 4}));
}

TEST(QueueOrder, ExclusiveEntryWaitsForEverythingBeforeItAndRunsAlone) {
  Connection c;
  c.call(1);
  c.call(2, true);
  c.call(3);
  c.call(4, true);
  // The queue is now 2, 3, 4, 5 with 2 and 4 exclusive. Each end() below frees exactly one more
  // call, because an exclusive entry stands on one side or the other of every step.
  c.call(5);
  EXPECT_EQ(c.started, (Ids{1}));
  c.end(1);
  EXPECT_EQ(c.started, (Ids{1, 2}));
  c.end(2);
  EXPECT_EQ(c.started, (Ids{1, 2, 3}));  // 4 waits for 3
  c.end(3);
  EXPECT_EQ(c.started, (Ids{1, 2, 3, 4}));  // 5 waits for 4
  c.end(4);
  EXPECT_EQ(c.started, (Ids{1, 2, 3, 4, 5}));
}

TEST(QueueOrder, NothingStartsBesideARunningExclusiveCall) {
  Connection c;
  c.call(1, true);
  c.call(2);
  // Dispatching may happen at moments when no operation has ended, so it must itself check for the
  // running exclusive call.
  c.dispatch();  // as after serialize() or the end of a hold
  EXPECT_EQ(c.started, (Ids{1}));
  c.call(3, true);
  c.call(4);
  c.end(1);
  EXPECT_EQ(c.started, (Ids{1, 2}));
  c.end(2);
  EXPECT_EQ(c.started, (Ids{1, 2, 3}));
  c.dispatch();
  EXPECT_EQ(c.started, (Ids{1, 2, 3}));
  c.end(3);
  EXPECT_EQ(c.started, (Ids{1, 2, 3, 4}));
}

TEST(QueueOrder, SerializeModeRunsOneAtATime) {
  Connection c;
  // Set before the first call. That call starts at once because nothing is pending, and the later
  // two queue behind it.
  c.order.serializeMode = true;
  c.call(1);
  c.call(2);
  c.call(3);
  EXPECT_EQ(c.started, (Ids{1}));
  c.end(1);
  EXPECT_EQ(c.started, (Ids{1, 2}));
  c.end(2);
  EXPECT_EQ(c.started, (Ids{1, 2, 3}));
}

TEST(QueueOrder, WhetherACallMustWait) {
  struct Case {
    bool locked;
    uint32_t pending;
    bool serializeMode;
    bool exclusive;
    bool queued;  // an entry waits in the call's queue
    bool held;    // the call's queue is not the one that runs (a hold is in force)
    bool waits;
    const char* what;
  };
  const Case cases[] = {
      {false, 0, false, false, false, false, false, "idle"},
      {false, 2, false, false, false, false, false, "beside running calls"},
      {false, 0, false, true, false, false, false, "exclusive on an idle connection"},
      {false, 1, false, true, false, false, true, "exclusive behind a running call"},
      {true, 1, false, false, false, false, true, "beside an exclusive call"},
      {true, 0, false, false, false, false, false, "a lock whose operation ended"},
      {false, 1, true, false, false, false, true, "serialize mode behind a running call"},
      {false, 0, false, false, true, false, true, "behind a waiting entry"},
      {false, 0, false, false, false, true, true, "outside the hold in force"},
  };
  for (const Case& k : cases) {
    Order order;
    order.locked = k.locked;
    order.pending = k.pending;
    order.serializeMode = k.serializeMode;
    // The hold makes its own queue the one that runs. A row with held set uses tag 0 instead,
    // which leads to the ordinary queue, and so must wait although nothing is pending.
    uint32_t hold = order.pushHold();
    Queue& target = order.queueFor(k.held ? 0 : hold);
    if (k.queued) target.push(op(0));
    EXPECT_EQ(order.mustWait(target, k.exclusive), k.waits) << k.what;
  }
}

TEST(QueueOrder, HoldLetsOnlyItsTaggedCallsStart) {
  Connection c;
  c.call(1);
  uint32_t outer = c.order.pushHold();
  c.call(2);  // untagged: waits for the hold to end
  c.order.currentTag = outer;
  c.call(3);
  EXPECT_EQ(c.started, (Ids{1, 3}));
  uint32_t inner = c.order.pushHold();
  EXPECT_NE(inner, outer);
  c.call(4);  // tagged with the outer hold: waits for the inner one
  c.order.currentTag = inner;
  c.call(5);
  c.end(1);
  c.end(3);
  EXPECT_EQ(c.started, (Ids{1, 3, 5}));
  // The count spans queues: 2 waits in the ordinary one and 4 in the outer hold's.
  EXPECT_EQ(c.order.queuedCount(), 2u);
  c.end(5);
  // Holds end from the inside out. This one frees 4, and 2 has to wait until the outer hold is
  // released as well.
  c.release();
  EXPECT_EQ(c.started, (Ids{1, 3, 5, 4}));
  c.end(4);
  c.release();
  EXPECT_EQ(c.started, (Ids{1, 3, 5, 4, 2}));
  EXPECT_EQ(&c.order.queueFor(outer), &c.order.queue);  // an ended hold tags nothing
}

TEST(QueueOrder, WithdrawnCallsNeverStart) {
  Connection c;
  c.call(1, true);
  // Watching a call that has already started must not make it withdrawable. It was the first call,
  // hence ticket 1 in the next line.
  c.order.watchLast();
  EXPECT_FALSE(c.order.withdraw(1)) << "a started call is not waiting";
  c.call(2);
  c.call(3);
  uint64_t third = c.order.watchLast();
  c.call(4);
  EXPECT_TRUE(c.order.withdraw(third));
  EXPECT_FALSE(c.order.withdraw(third)) << "withdrawn once";
  EXPECT_EQ(c.order.queue.size(), 3u) << "the entry stays until its turn";
  // One dispatch passes over the withdrawn entry: 2 starts, 3 is refused in its turn, and 4 starts
  // behind it.
  c.end(1);
  EXPECT_EQ(c.started, (Ids{1, 2, 4}));
  EXPECT_EQ(c.refused, (Ids{3}));
  EXPECT_FALSE(c.order.withdraw(third)) << "answered: no longer waiting";
}

TEST(QueueOrder, WithdrawingManyWaitingCallsLeavesNothingBehind) {
  // Newest first, the order that walking the queue from the head makes quadratic.
  constexpr int kCalls = 40000;
  Connection c;
  // This exclusive call keeps running through the loops below, so every later call stays queued.
  c.call(0, true);
  std::vector<uint64_t> tickets;
  for (int i = 1; i <= kCalls; i++) {
    c.call(i);
    tickets.push_back(c.order.watchLast());
  }
  // The test comes before the decrement, so the body sees the last index down to 0 and the
  // unsigned index is never used after wrapping.
  for (size_t i = tickets.size(); i-- > 0;) {
    // Index i holds the ticket of call i + 1, so even indexes withdraw the odd calls. Of 40000
    // waiting calls, 20000 are refused and 20000 start, plus call 0.
    if (i % 2 == 0) {
      ASSERT_TRUE(c.order.withdraw(tickets[i]));
    }
  }
  c.end(0);
  EXPECT_EQ(c.started.size(), 1u + kCalls / 2);
  EXPECT_EQ(c.refused.size(), static_cast<size_t>(kCalls / 2));
  for (size_t i = 1; i < c.started.size(); i++) EXPECT_EQ(c.started[i] % 2, 0);
  // Tickets must leave both sets once their entries are answered, whether started or refused, or
  // the sets would grow for as long as the connection lives.
  EXPECT_TRUE(c.order.watched.empty());
  EXPECT_TRUE(c.order.withdrawn.empty());
}

TEST(QueueOrder, AnInheritedTicketCanBeWithdrawn) {
  Connection c;
  c.call(1, true);
  c.order.inheritedTicket = 77;  // a _then issues the call it waited to make
  c.call(2);
  // The queued entry takes over 77 in place of a new number, and it can be withdrawn without a
  // watchLast() first.
  EXPECT_EQ(c.order.queue.front().ticket, 77u);
  EXPECT_TRUE(c.order.withdraw(77)) << "the _then's caller holds 77 already";
  c.end(1);
  EXPECT_EQ(c.refused, (Ids{2}));
}

TEST(QueueOrder, SerialObjectCallsWaitWhileItIsLockedOrNotReady) {
  Connection c;
  Serial statement;
  statement.isReady = false;  // still preparing
  c.serialCall(1, statement);
  c.call(2);  // behind the statement's call, in arrival order
  EXPECT_TRUE(c.started.empty());
  statement.isReady = true;
  // Changing the object's state does not wake the queue by itself, so the test dispatches. Both
  // entries then start, since 1 is not exclusive.
  c.dispatch();
  EXPECT_EQ(c.started, (Ids{1, 2}));
  c.serialCall(3, statement);  // the statement runs 1
  c.call(4);
  EXPECT_EQ(c.started, (Ids{1, 2}));
  // The connection has room, but 3 at the front needs the statement that 1 still holds, and 4 may
  // not overtake it.
  c.end(2);
  EXPECT_EQ(c.started, (Ids{1, 2}));
  c.end(1);
  EXPECT_EQ(c.started, (Ids{1, 2, 3, 4}));
}

TEST(QueueOrder, TerminalObjectsCallIsHandedOnAtOnce) {
  Connection c;
  Serial finalized;
  finalized.isReady = false;
  c.call(1, true);
  c.serialCall(2, finalized);
  c.call(3);
  // The object never becomes ready. Being terminal is enough for its entry to leave the queue;
  // otherwise that entry would block 3 for good.
  finalized.isTerminal = true;
  c.end(1);
  EXPECT_EQ(c.refused, (Ids{2}));
  EXPECT_EQ(c.started, (Ids{1, 3}));
}

TEST(QueueOrder, TakeFollowerTakesOnlyTheOwnersNextBatchableCall) {
  Order order;
  Serial a;
  Serial b;
  auto mayFollow = [](const OpPtr& operation) { return operation->batchable; };
  order.enqueue(order.queue, op(1), false, &a, false);
  order.enqueue(order.queue, op(2), false, &a, false);
  order.enqueue(order.queue, op(3), true, &a, false);
  order.enqueue(order.queue, op(4), false, &a, false);
  // Pushed directly to give the entry a known ticket, 99, for the withdrawal below.
  order.queue.push(op(5), false, &a, 99);
  order.enqueue(order.queue, op(6), false, &b, false);
  uint64_t ticket = 0;
  // A follower is taken only from the front of the queue, and its ticket comes back through the
  // second argument.
  EXPECT_EQ(idOf(order.takeFollower(&a, ticket, mayFollow)), 1);
  EXPECT_EQ(ticket, 1u);
  EXPECT_EQ(order.takeFollower(&b, ticket, mayFollow), nullptr) << "not at the front";
  EXPECT_EQ(idOf(order.takeFollower(&a, ticket, mayFollow)), 2);
  EXPECT_EQ(order.takeFollower(&a, ticket, mayFollow), nullptr) << "exclusive";
  // Drops the exclusive entry 3, so that 4 comes to the front for the next check.
  order.queue.pop();
  order.queue.front().operation->batchable = false;
  EXPECT_EQ(order.takeFollower(&a, ticket, mayFollow), nullptr) << "not batchable";
  order.queue.pop();
  // withdraw() accepts only tickets that are being watched, and an entry pushed by hand is not, so
  // 99 is added here first.
  order.watched.insert(99);
  ASSERT_TRUE(order.withdraw(99));
  EXPECT_EQ(order.takeFollower(&a, ticket, mayFollow), nullptr) << "withdrawn";
  order.queue.pop();
  EXPECT_EQ(idOf(order.takeFollower(&b, ticket, mayFollow)), 6);
  EXPECT_EQ(order.takeFollower(&b, ticket, mayFollow), nullptr) << "empty";
}

TEST(BasicQueue, PushFrontOfUnrunFollowersKeepsTheirOrder) {
  Queue queue;
  queue.push(op(4));
  queue.push(op(5));
  std::vector<OpPtr> unrun;
  for (int id = 1; id <= 3; id++) unrun.push_back(op(id));
  // Each pushFront lands ahead of the one before, so going from the last to the first restores 1,
  // 2, 3 in front of 4 and 5.
  for (size_t i = unrun.size(); i-- > 0;) queue.pushFront(std::move(unrun[i]));
  EXPECT_EQ(ids(queue), (Ids{1, 2, 3, 4, 5}));
}

TEST(BasicQueue, TakeIfMovesExactlyOneOwnersEntriesInOrder) {
  int a = 0;
  int b = 0;
  Serial serial;
  Queue queue;
  // Entries 1 and 5 carry a serial object and tickets, and 1 is exclusive too, so the checks below
  // can see that all of this is cleared by the move.
  queue.push(op(1, &a), true, &serial, 11);
  queue.push(op(2, &b));
  queue.push(op(3, &a));
  queue.push(op(4, nullptr));
  queue.push(op(5, &a), false, &serial, 15);
  queue.push(op(6, &b), true, nullptr, 16);
  Queue into;
  // An entry already in the target must stay ahead of the moved ones: 0, then 1, 3 and 5, which
  // makes the size 4.
  into.push(op(0));
  auto heldBy = [](const void* owner) { return [owner](const OpPtr& operation) { return operation->owner == owner; }; };
  queue.takeIf(heldBy(&a), &into);
  ASSERT_EQ(into.size(), 4u);
  into.pop();
  for (int id : {1, 3, 5}) {
    const Queue::Entry& entry = into.front();
    EXPECT_EQ(entry.operation->id, id);
    // Plain entries in the owner's own queue, to be failed there.
    EXPECT_FALSE(entry.exclusive);
    EXPECT_EQ(entry.serial, nullptr);
    EXPECT_EQ(entry.ticket, 0u);
    into.pop();
  }
  EXPECT_EQ(queue.front().operation->id, 2);
  // With no target queue the matching entries 2 and 6 are simply removed. Entry 4 has a null
  // owner, matches neither call and is what remains.
  queue.takeIf(heldBy(&b), nullptr);
  EXPECT_EQ(ids(queue), (Ids{4}));
}

}  // namespace
