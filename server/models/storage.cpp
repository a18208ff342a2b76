// Shared element storage: chunks carved from the front, freed together.
#include "models/storage.hpp"

#include <new>

namespace cardtable::models {

struct SharedStorage::Chunk {
  Chunk* next;
};

void* SharedStorage::allocate(std::size_t bytes) {
  bytes = (bytes + alignment - 1) & ~(alignment - 1);
  if (bytes > left_) {
    constexpr std::size_t header = (sizeof(Chunk) + alignment - 1) & ~(alignment - 1);
    auto* raw = static_cast<std::byte*>(::operator new(chunkBytes));
    chunks_ = new (raw) Chunk{chunks_};
    free_ = raw + header;
    left_ = chunkBytes - header;
  }
  void* p = free_;
  free_ += bytes;
  left_ -= bytes;
  return p;
}

void SharedStorage::destroy() noexcept { delete this; }

SharedStorage::~SharedStorage() {
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
}

}  // namespace cardtable::models
