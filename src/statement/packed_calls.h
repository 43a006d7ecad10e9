// PackedCalls: the parameters of calls queued behind one request, packed one after
// another instead of each in a request of its own. A pipeline issues thousands of
// runs of one statement with one callback before any completes; each waiting in a
// request record (its async context, results, queue links and the rest) held
// about 280 bytes, where its parameters alone are a third of that. The calls
// packed here hold their parameter bytes and an 8-byte header each, and become
// requests of their own one at a time, as they leave their queue (the statement's,
// or the connection's in ordered mode: AsyncOperation::splitQueued), so the calls
// that run, fail or are dropped are
// the same requests, in the same order, as if each had been queued alone.
//
// The bytes live in chunks that grow from 1 KB to 256 KB as the calls come, so a
// few packed calls take little and a long pipeline wastes at most the end of its
// last chunk. Chunks of 128 KB and more are pages of their own (POSIX), given back
// to the system as soon as their calls are unpacked: the queue of a pipeline shrinks
// while its runs fill SQLite's page cache, and memory malloc kept would not serve
// those allocations (a worker's). JavaScript thread only: calls are packed when
// they are made and unpacked when they leave their queue, and a chunk is freed by
// the thread that allocated it once its last call is unpacked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/bind_value.h"

namespace tarnwick {

class PackedCalls {
 public:
  // Calls whose parameters take more than this are queued in requests of their own.
  static constexpr size_t kMaxCallBytes = 4096;

  // The next call's parameters as they were gathered.
  struct Call {
    const char* bytes;
    uint32_t size;
    uint32_t count;
    bool keyed;
    bool argsGiven;
  };

  PackedCalls() = default;
  ~PackedCalls();
  PackedCalls(const PackedCalls&) = delete;
  PackedCalls& operator=(const PackedCalls&) = delete;

  // Appends a call (parameters.bytes() <= kMaxCallBytes).
  void append(const ParameterPack& parameters, bool argsGiven);
  bool empty() const { return first_ == nullptr; }
  size_t size() const { return count_; }
  // The oldest call; valid until popFront().
  Call front() const;
  // Drops the oldest call, freeing its chunk once the chunk is used up.
  void popFront();

 private:
  // A call: its header, then size bytes (no padding: headers are read by copy).
  struct Header {
    uint32_t size;
    uint32_t count : 30;
    uint32_t keyed : 1;
    uint32_t argsGiven : 1;
  };
  static_assert(sizeof(Header) == 8, "a packed call costs 8 bytes besides its parameters");
  struct Chunk {
    Chunk* next;
    uint32_t capacity;  // bytes of data
    uint32_t used;      // bytes appended
    uint32_t read;      // bytes popped
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr uint32_t kFirstChunk = 1024;
  static constexpr uint32_t kLargestChunk = 256 * 1024;
  static constexpr uint32_t kMappedChunk = 128 * 1024;  // and larger: pages of their own

  Chunk* first_ = nullptr;  // owned: the oldest chunk, where front() reads
  Chunk* last_ = nullptr;   // the chunk calls are appended to
  uint32_t nextCapacity_ = kFirstChunk;
  size_t count_ = 0;  // calls packed
};

}  // namespace tarnwick
