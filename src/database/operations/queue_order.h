// The connection's queue and its ordering rule, apart from Node-API so that they
// are unit-tested in plain C++ (test/native/queue_order_test.cc). OperationQueue and
// Database use them with their own operation and serial-object types; everything is
// inline, so the hot path pays no virtual call or allocation for it.
//
// BasicQueue: waiting operations in order, each with how it runs (exclusive, the
// serial object whose call it is, its ticket).
//
// QueueOrder: what may start next. Entries start in arrival order; an exclusive one
// waits for everything before it to end and then runs alone; a serial object's call
// waits while the object is locked or not ready. A hold reserves the connection:
// while one is in force only the calls tagged with it start (holds nest, the
// innermost runs). Tickets number the calls; a caller may withdraw a waiting call,
// which then never starts, at the cost of one set insertion.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

namespace tarnwick {

// Operation: an owning pointer type (null when default-built). Serial: a type with
// ready(), terminal() and a `locked` flag.
template <class Operation, class Serial>
class BasicQueue {
 public:
  using OperationType = Operation;
  using SerialType = Serial;
  // 24 bytes with a pointer-sized Operation: a queued call holds its entry while it
  // waits.
  struct Entry {
    Operation operation;
    // The connection's queue in ordered mode: the statement or child object whose
    // call this is (it starts once that object is ready and idle), and the number
    // the caller may withdraw the waiting call by.
    Serial* serial;
    uint64_t ticket : 63;
    uint64_t exclusive : 1;  // the connection's queue: the operation runs alone
  };

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void push(Operation operation, bool exclusive = false, Serial* serial = nullptr, uint64_t ticket = 0) {
    entries_.push_back({std::move(operation), serial, ticket, exclusive});
  }
  // Puts an operation at the front (a batch's unrun followers, last first; a
  // deferred release).
  void pushFront(Operation operation, bool exclusive = false, uint64_t ticket = 0, Serial* serial = nullptr) {
    entries_.push_front({std::move(operation), serial, ticket, exclusive});
  }
  const Entry& front() const { return entries_.front(); }
  Entry& back() { return entries_.back(); }
  Operation pop() {
    Operation operation = std::move(entries_.front().operation);
    entries_.pop_front();
    return operation;
  }
  template <class Visit>
  void forEach(Visit visit) const {
    for (const Entry& entry : entries_) visit(entry);
  }
  // Frees every entry without calling anything.
  void drop() { entries_.clear(); }
  // The entries whose operation `held` picks leave the queue, in order: to the end
  // of `into` as plain entries, or freed when `into` is null.
  template <class Held>
  void takeIf(Held held, BasicQueue* into) {
    std::deque<Entry> kept;
    for (Entry& entry : entries_) {
      if (!held(entry.operation)) {
        kept.push_back(std::move(entry));
      } else if (into != nullptr) {
        into->entries_.push_back({std::move(entry.operation), nullptr, 0, false});
      }
    }
    entries_ = std::move(kept);
  }

 private:
  std::deque<Entry> entries_;
};

// Queue: a BasicQueue (or a type derived from one).
template <class Queue>
class QueueOrder {
 public:
  using Operation = typename Queue::OperationType;
  using Serial = typename Queue::SerialType;
  using Entry = typename Queue::Entry;

  // The queue a call tagged with `tag` waits in: its hold's, or the untagged one
  // (tag 0, or a hold no longer in force).
  Queue& queueFor(uint32_t tag) {
    if (tag == 0) return queue;
    for (Hold& hold : holds) {
      if (hold.id == tag) return hold.queue;
    }
    return queue;
  }
  // The queue whose entries may start now: the innermost hold's, else the untagged.
  Queue& activeQueue() { return holds.empty() ? queue : holds.back().queue; }
  const Queue& activeQueue() const { return holds.empty() ? queue : holds.back().queue; }
  size_t queuedCount() const {
    size_t count = queue.size();
    for (const Hold& hold : holds) count += hold.queue.size();
    return count;
  }
  // A new innermost hold; its id is never 0.
  uint32_t pushHold() {
    uint32_t id = ++nextHoldId;
    if (id == 0) id = ++nextHoldId;
    holds.push_back(Hold{id, Queue()});
    return id;
  }

  // Whether a call for `target` must wait rather than start now: nothing overtakes
  // an entry already waiting, nor a hold in force; an exclusive call (every call in
  // serialize mode) waits for what is in flight, and nothing starts beside one.
  bool mustWait(const Queue& target, bool exclusive) const {
    return &target != &activeQueue() || !target.empty() || ((locked || exclusive || serializeMode) && pending > 0);
  }
  // Whether a serial object may start a call now: ready and idle.
  static bool serialFree(const Serial& serial) { return serial.ready() && !serial.locked; }

  // Queues a call with a new ticket (or the one it inherits).
  void enqueue(Queue& target, Operation operation, bool exclusive, Serial* owner, bool front) {
    uint64_t ticket = inheritedTicket;
    if (ticket != 0) {
      // The _then's caller may still withdraw the call it made in its place.
      inheritedTicket = 0;
      watched.insert(ticket);
    } else {
      ticket = ++nextTicket;
    }
    lastTicket = ticket;
    lastWaits = true;
    if (front) {
      target.pushFront(std::move(operation), exclusive, ticket);
    } else {
      target.push(std::move(operation), exclusive, owner, ticket);
    }
  }
  // The ticket of a call starting now without waiting.
  uint64_t startTicket() {
    uint64_t ticket = inheritedTicket;
    inheritedTicket = 0;
    if (ticket == 0) ticket = ++nextTicket;
    lastTicket = ticket;
    lastWaits = false;
    return ticket;
  }
  // The caller asks for the last call's ticket: while it waits it may be withdrawn.
  uint64_t watchLast() {
    if (lastWaits) watched.insert(lastTicket);
    return lastTicket;
  }
  // The call of `ticket` will not start (true), or it is not waiting (false).
  bool withdraw(uint64_t ticket) {
    bool waiting = watched.erase(ticket) > 0;
    if (waiting) withdrawn.insert(ticket);
    return waiting;
  }
  // An entry leaves its queue: true when its caller withdrew it (it must not run).
  bool leavesQueue(uint64_t ticket) {
    if (watched.empty() && withdrawn.empty()) return false;
    watched.erase(ticket);
    return withdrawn.erase(ticket) > 0;
  }
  // Nothing waits any more (the queues were failed).
  void forgetTickets() {
    watched.clear();
    withdrawn.clear();
  }

  // The next call of `owner` at the front of the queue that runs now, to join the
  // batch `owner` starts, or null: not exclusive, not withdrawn, and one `mayFollow`
  // accepts. `ticket` gets its ticket.
  template <class MayFollow>
  Operation takeFollower(const Serial* owner, uint64_t& ticket, MayFollow mayFollow) {
    Queue& active = activeQueue();
    if (active.empty()) return Operation();
    const Entry& front = active.front();
    if (front.serial != owner || front.exclusive) return Operation();
    if (!mayFollow(front.operation)) return Operation();
    if (!withdrawn.empty() && withdrawn.count(front.ticket) > 0) return Operation();
    ticket = front.ticket;
    Operation follower = active.pop();
    if (!watched.empty()) watched.erase(ticket);
    return follower;
  }

  // Starts what may start from the queue that runs now, front first, until an entry
  // must wait. Steps carries out each decision:
  //   bool live()                      the connection takes operations (open or closing)
  //   void refuseWithdrawn(Operation)  answers a withdrawn call, which never runs
  //   void startSerial(Serial&, Operation, uint64_t ticket)
  //                                    hands a serial object's call to the object
  //   void start(Operation)            starts an operation of the connection
  // A step may schedule or dispatch again: every pass re-reads the state.
  template <class Steps>
  void dispatch(Steps& steps) {
    while (steps.live() && !(locked && pending > 0)) {
      Queue& active = activeQueue();
      if (active.empty()) break;
      const Entry& front = active.front();
      bool exclusive = front.exclusive;
      if (exclusive && pending > 0) break;
      // A call of a statement or child object starts in its turn once the object is
      // ready and idle (a terminal object fails it at once).
      Serial* owner = front.serial;
      if (owner != nullptr && !owner->terminal() && !serialFree(*owner)) break;
      uint64_t ticket = front.ticket;
      Operation next = active.pop();
      if (leavesQueue(ticket)) {
        steps.refuseWithdrawn(std::move(next));
        continue;
      }
      if (owner != nullptr) {
        steps.startSerial(*owner, std::move(next), ticket);
        // serialize(): one at a time, while it runs. A call failed at once (its
        // object is terminal, or it was refused) or ended in its start step leaves
        // nothing whose completion would come back here: the queue goes on now.
        if (exclusive && pending > 0) break;
        continue;
      }
      locked = exclusive;
      steps.start(std::move(next));
      if (locked) break;
    }
  }

  // Counts a dispatched operation in `pending`.
  void beginOperation() { pending++; }
  // Ends a dispatched operation: `pending` - 1, and clears `locked` for exclusive ones.
  void endOperation(bool exclusive) {
    pending--;
    if (exclusive) locked = false;
  }

  struct Hold {
    uint32_t id;
    Queue queue;
  };

  bool locked = false;   // an exclusive operation was dispatched
  uint32_t pending = 0;  // dispatched operations not yet completed
  bool serializeMode = false;
  Queue queue;  // the waiting untagged calls, owned
  // Ordered mode and holds. `holds` from the outermost to the innermost, each with
  // the calls tagged with it; `currentTag` is the hold the calls issued now belong to
  // (0: none). Tickets number the calls; the caller asks for the last one's and may
  // withdraw the call while it waits (watched).
  uint32_t currentTag = 0;
  uint32_t nextHoldId = 0;
  std::deque<Hold> holds;
  uint64_t nextTicket = 0;
  uint64_t lastTicket = 0;       // of the last call scheduled
  bool lastWaits = false;        // ... which waits in a queue
  uint64_t inheritedTicket = 0;  // see Database::inheritTicket()
  std::unordered_set<uint64_t> watched;
  std::unordered_set<uint64_t> withdrawn;
};

}  // namespace tarnwick
