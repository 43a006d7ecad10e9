#include "statement/packed_calls.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnwick {

PackedCalls::~PackedCalls() {
  while (first_ != nullptr) {
    Chunk* next = first_->next;
    std::free(first_);
    first_ = next;
  }
}

void PackedCalls::append(const ParameterPack& parameters, bool argsGiven) {
  uint32_t size = static_cast<uint32_t>(parameters.bytes());
  uint32_t needed = static_cast<uint32_t>(sizeof(Header)) + size;
  if (last_ == nullptr || last_->capacity - last_->used < needed) {
    uint32_t capacity = nextCapacity_ < needed ? needed : nextCapacity_;
    if (nextCapacity_ < kLargestChunk) nextCapacity_ *= 2;
    auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + capacity));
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
  std::free(first_);
  first_ = next;
  if (first_ == nullptr) last_ = nullptr;
}

}  // namespace tarnwick
