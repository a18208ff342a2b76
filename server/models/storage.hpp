// Element storage shared by the lists and maps of one decoded value.
//
// A message can hold hundreds of thousands of small containers; giving each
// its own heap block makes allocating and freeing them most of the work of
// decoding. The decoder instead carves the elements of small containers out
// of chunks of 32 KiB, which go back to the heap together when the last
// container that names them is gone. Larger blocks come from the heap as
// usual.
//
// The chunks are kept alive by counting the allocators that name them: every
// list or map built by the decoder holds one. The count is not atomic: a
// decoded value, with everything moved out of it, is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace cardtable::models {

class SharedStorage {
 public:
  // Under 64 KiB, which the C library takes as the size from which a free
  // consolidates and trims its heap.
  static constexpr std::size_t chunkBytes = 32 * 1024 - 64;
  // Blocks of more bytes than this come from the heap.
  static constexpr std::size_t largestBlock = chunkBytes / 4;

  static SharedStorage* create() { return new SharedStorage; }
  SharedStorage(const SharedStorage&) = delete;
  SharedStorage& operator=(const SharedStorage&) = delete;

  // Blocks are aligned for pointers and 64-bit numbers, which is all that
  // lists and maps of values hold.
  static constexpr std::size_t alignment = 8;

  // At most largestBlock bytes.
  void* allocate(std::size_t bytes);
  void addRef() noexcept { ++refs_; }
  void dropRef() noexcept {
    if (--refs_ == 0) destroy();
  }

 private:
  SharedStorage() = default;
  ~SharedStorage();
  void destroy() noexcept;  // gives the chunks back to the heap

  struct Chunk;
  Chunk* chunks_ = nullptr;  // the newest first
  std::byte* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t refs_ = 0;
};

// The allocator of Value's lists and maps: the heap when it names no shared
// storage (lists built by hand), else that storage for small blocks.
template <class T>
class ValueAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ValueAllocator() noexcept = default;
  explicit ValueAllocator(SharedStorage* storage) noexcept : storage_(storage) { hold(); }
  ValueAllocator(const ValueAllocator& other) noexcept : storage_(other.storage_) { hold(); }
  template <class U>
  ValueAllocator(const ValueAllocator<U>& other) noexcept : storage_(other.storage()) {
    hold();
  }
  ValueAllocator& operator=(const ValueAllocator& other) noexcept {
    if (storage_ != other.storage_) {
      ValueAllocator kept(other);
      std::swap(storage_, kept.storage_);
    }
    return *this;
  }
  ~ValueAllocator() {
    if (storage_ != nullptr) storage_->dropRef();
  }

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= SharedStorage::alignment);
    if (!shared(n)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(storage_->allocate(n * sizeof(T)));
  }
  // A shared block goes back with its chunk.
  void deallocate(T* p, std::size_t n) noexcept {
    if (!shared(n)) std::allocator<T>().deallocate(p, n);
  }

  SharedStorage* storage() const noexcept { return storage_; }
  template <class U>
  bool operator==(const ValueAllocator<U>& other) const noexcept {
    return storage_ == other.storage();
  }

 private:
  bool shared(std::size_t n) const noexcept {
    return storage_ != nullptr && n <= SharedStorage::largestBlock / sizeof(T);
  }
  void hold() noexcept {
    if (storage_ != nullptr) storage_->addRef();
  }
  SharedStorage* storage_ = nullptr;
};

}  // namespace cardtable::models
