/*
 * Implements a first-in, first-out queue of variable-length records over a linked list of chunks.
 * Appending writes at the end of the last chunk, while reading and dropping work at the start of
 * the first, so a single chunk can serve both ends. A record never spans two chunks, which lets a
 * reader take its bytes as one block.
 */
#include "statement/packed_calls.h"

#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace tarnwick {
namespace {

// A mapped chunk (kMappedChunk bytes or more) is pages of its own, given back to
// the system when freed (see the header); on Windows every chunk comes from the
// heap.
#ifdef _WIN32
void* allocateChunk(size_t bytes, bool) { return std::malloc(bytes); }
void freeChunk(void* chunk, size_t, bool) { std::free(chunk); }
#else
void* allocateChunk(size_t bytes, bool mapped) {
  if (!mapped) return std::malloc(bytes);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not null; append tests only for null.
  return pages == MAP_FAILED ? nullptr : pages;
}

void freeChunk(void* chunk, size_t bytes, bool mapped) {
  if (mapped) munmap(chunk, bytes);
  else std::free(chunk);
}
#endif

}  // namespace

PackedCalls::~PackedCalls() {
  while (first_ != nullptr) {
    Chunk* next = first_->next;
    // Size and mapped flag are worked out from the capacity exactly as append did, because munmap
    // needs the full length and must not be mixed with free.
    freeChunk(first_, sizeof(Chunk) + first_->capacity, first_->capacity >= kMappedChunk);
    first_ = next;
  }
}

void PackedCalls::append(const ParameterPack& parameters, bool argsGiven) {
  uint32_t size = static_cast<uint32_t>(parameters.bytes());
  uint32_t needed = static_cast<uint32_t>(sizeof(Header)) + size;
  if (last_ == nullptr || last_->capacity - last_->used < needed) {
    // A call larger than the planned chunk gets one of its exact size: 4096 parameter bytes need
    // 4104, more than the first 1024.
    uint32_t capacity = nextCapacity_ < needed ? needed : nextCapacity_;
    if (nextCapacity_ < kLargestChunk) nextCapacity_ *= 2;
    auto* chunk = static_cast<Chunk*>(allocateChunk(sizeof(Chunk) + capacity, capacity >= kMappedChunk));
    // Thrown before any link changes, so the calls already queued stay intact.
    if (chunk == nullptr) throw std::bad_alloc();
    *chunk = Chunk{nullptr, capacity, 0, 0};
    if (last_ != nullptr) last_->next = chunk;
    else first_ = chunk;
    last_ = chunk;
  }
  Header header{size, static_cast<uint32_t>(parameters.size()), parameters.keyed() ? 1u : 0u, argsGiven ? 1u : 0u};
  char* at = last_->data() + last_->used;
  std::memcpy(at, &header, sizeof header);
  if (size > 0) std::memcpy(at + sizeof header, parameters.at(0), size);
  last_->used += needed;
  count_++;
}

// Needs a non-empty queue, as does popFront: first_ is not tested.
PackedCalls::Call PackedCalls::front() const {
  const char* at = first_->data() + first_->read;
  Header header;
  std::memcpy(&header, at, sizeof header);
  return Call{at + sizeof header, header.size, header.count, header.keyed != 0, header.argsGiven != 0};
}

void PackedCalls::popFront() {
  Header header;
  std::memcpy(&header, first_->data() + first_->read, sizeof header);
  first_->read += static_cast<uint32_t>(sizeof header) + header.size;
  count_--;
  if (first_->read < first_->used) return;
  // Used up (the next append after the last call makes a new chunk).
  Chunk* next = first_->next;
  freeChunk(first_, sizeof(Chunk) + first_->capacity, first_->capacity >= kMappedChunk);
  first_ = next;
  // Otherwise last_ would point at the freed chunk and the next append would write into it.
  if (first_ == nullptr) last_ = nullptr;
}

}  // namespace tarnwick
