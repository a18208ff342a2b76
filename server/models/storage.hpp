// Element storage shared by the lists, maps and texts of one decoded value.
//
// A message can hold hundreds of thousands of small containers; giving each
// its own heap block makes allocating and freeing them most of the work of
// decoding. The decoder instead carves the element blocks of small
// containers, and its texts, out of chunks of 32 KiB, which go back together
// when the last container or text that lies in them is gone. Larger blocks
// come from the heap as usual.
//
// Chunks are aligned to their size, so the storage that a block belongs to
// is found from the block's address: a container needs no pointer to it.
// Freed chunks are kept by the thread that frees them, up to a bound, for
// the next message, instead of going back to the system and being faulted
// in again; they go back once a second in which no message drew from them
// (budget::releaseCaches).
//
// The storage is kept alive by counting what lies in it: every list or map
// whose elements, and every text whose string, it holds. The count is not
// atomic: a decoded value, with everything moved out of it, is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cardtable::models {

class SharedStorage {
 public:
  // A power of two, under 64 KiB, which the C library takes as the size from
  // which a free consolidates and trims its heap.
  static constexpr std::size_t chunkBytes = std::size_t{32} * 1024;
  // Blocks of more bytes than this come from the heap.
  static constexpr std::size_t largestBlock = chunkBytes / 4;
  // Blocks are aligned for pointers and 64-bit numbers, which is all that
  // lists, maps and texts hold.
  static constexpr std::size_t alignment = 8;
  // How many free chunks a thread keeps for later messages: 8 MiB.
  static constexpr std::size_t keptChunks = 256;

  // A new storage, counted once for its creator.
  static SharedStorage* create();
  SharedStorage(const SharedStorage&) = delete;
  SharedStorage& operator=(const SharedStorage&) = delete;

  // At most largestBlock bytes. The caller counts what it puts there.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + alignment - 1) & ~(alignment - 1);
    if (bytes > left_) return allocateInNewChunk(bytes);
    void* p = free_;
    free_ += bytes;
    left_ -= bytes;
    return p;
  }
  // The storage that a block from allocate() lies in.
  static SharedStorage* of(const void* block) noexcept {
    // Stepped back from the block itself, so that the compiler keeps
    // knowing what the pointer points into.
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(block) & (chunkBytes - 1);
    return *reinterpret_cast<SharedStorage* const*>(static_cast<const char*>(block) - offset);
  }
  void addRef() noexcept { ++refs_; }
  void dropRef() noexcept {
    if (--refs_ == 0) destroy();
  }

 private:
  SharedStorage() = default;
  ~SharedStorage() = default;
  void destroy() noexcept;  // gives the chunks back to the thread's pool
  void* allocateInNewChunk(std::size_t bytes);

  struct Chunk;
  Chunk* chunks_ = nullptr;  // the newest first
  std::byte* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t refs_ = 1;
};

// Holds one count of a storage made on first use: what the decoder keeps
// while it fills a value.
class StorageHold {
 public:
  StorageHold() = default;
  StorageHold(const StorageHold&) = delete;
  StorageHold& operator=(const StorageHold&) = delete;
  ~StorageHold() {
    if (storage_ != nullptr) storage_->dropRef();
  }
  SharedStorage& get() {
    if (storage_ == nullptr) storage_ = SharedStorage::create();
    return *storage_;
  }

 private:
  SharedStorage* storage_ = nullptr;
};

}  // namespace cardtable::models
