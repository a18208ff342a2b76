// Shared storage: aligned chunks carved from the front, given back together
// to a pool of the thread's own.
#include "models/storage.hpp"

#include <new>

#include "base/budget.hpp"

namespace cardtable::models {

struct SharedStorage::Chunk {
  SharedStorage* owner;  // first, where of() looks
  Chunk* next;
};

namespace {

constexpr std::size_t headerBytes =
    (sizeof(SharedStorage*) + sizeof(void*) + SharedStorage::alignment - 1) & ~(SharedStorage::alignment - 1);
constexpr std::align_val_t chunkAlignment{SharedStorage::chunkBytes};

// The free chunks of one thread. Trivially destructible, so that it can be
// used from the destructors of other thread-local objects; PoolCloser gives
// its chunks back when the thread ends.
struct ChunkPool {
  void* head = nullptr;  // each free chunk starts with the next one's address
  std::size_t count = 0;
  bool closed = false;     // the thread is ending: chunks go straight back
  bool drawnFrom = false;  // since the budget last asked for its caches back
  bool registered = false;
};
thread_local ChunkPool pool;

void freePool() {
  while (pool.head != nullptr) {
    void* next = *static_cast<void**>(pool.head);
    ::operator delete(pool.head, chunkAlignment);
    pool.head = next;
  }
  pool.count = 0;
}

struct PoolCloser {
  ~PoolCloser() {
    pool.closed = true;
    freePool();
  }
};

// The pool goes back once a second in which no message drew from it.
void releasePool(void*) {
  if (!pool.drawnFrom) freePool();
  pool.drawnFrom = false;
}

void* takeChunk() {
  if (pool.head == nullptr) return ::operator new(SharedStorage::chunkBytes, chunkAlignment);
  void* chunk = pool.head;
  pool.head = *static_cast<void**>(chunk);
  --pool.count;
  pool.drawnFrom = true;
  return chunk;
}

void giveChunk(void* chunk) noexcept {
  if (pool.closed || pool.count >= SharedStorage::keptChunks) {
    ::operator delete(chunk, chunkAlignment);
    return;
  }
  if (!pool.registered) {
    // Set up by the first chunk kept.
    thread_local PoolCloser closer;
    static_cast<void>(closer);
    budget::addCache(&releasePool, nullptr);
    pool.registered = true;
  }
  *static_cast<void**>(chunk) = pool.head;
  pool.head = chunk;
  ++pool.count;
}

}  // namespace

SharedStorage* SharedStorage::create() {
  // The storage lies at the start of its first chunk.
  auto* raw = static_cast<std::byte*>(takeChunk());
  constexpr std::size_t self = (sizeof(SharedStorage) + alignment - 1) & ~(alignment - 1);
  auto* storage = new (raw + headerBytes) SharedStorage;
  storage->chunks_ = new (raw) Chunk{storage, nullptr};
  storage->free_ = raw + headerBytes + self;
  storage->left_ = chunkBytes - headerBytes - self;
  return storage;
}

void* SharedStorage::allocateInNewChunk(std::size_t bytes) {
  auto* raw = static_cast<std::byte*>(takeChunk());
  chunks_ = new (raw) Chunk{this, chunks_};
  free_ = raw + headerBytes;
  left_ = chunkBytes - headerBytes;
  void* p = free_;
  free_ += bytes;
  left_ -= bytes;
  return p;
}

void SharedStorage::destroy() noexcept {
  // The last chunk in the list is the one this object lies in.
  Chunk* chunk = chunks_;
  this->~SharedStorage();
  while (chunk != nullptr) {
    Chunk* next = chunk->next;
    giveChunk(chunk);
    chunk = next;
  }
}

}  // namespace cardtable::models
