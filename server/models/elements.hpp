// Elements<T>: the growable block of elements of a generic list or map, in
// 16 bytes: the block's address, the count, and how the block is held.
//
// A block is either the heap's, with room for a power of two of elements,
// or lies in a decoded value's shared storage with room for exactly its
// elements; growing such a block moves the elements to the heap. The first
// byte is the owner's: Elements sets it to zero when it is made and never
// touches it again, so the generic value keeps its kind there.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "models/storage.hpp"

namespace cardtable::models {

// The owner's byte at the start of an Elements. An enumeration, not a
// character type, so that storing it is not taken to change other memory.
enum class OwnerTag : std::uint8_t {};

template <class T>
class Elements {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  Elements() noexcept = default;
  Elements(Elements&& other) noexcept { take(other); }
  Elements& operator=(Elements&& other) noexcept {
    if (this != &other) {
      // `other` may lie in this block: take it first, let the block go last.
      Elements old;
      old.take(*this);
      take(other);
    }
    return *this;
  }
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;
  ~Elements() { release(); }

  // A block of exactly the elements of `from`, moved there: in `storage`
  // when it is small, else on the heap.
  static Elements movedInto(SharedStorage& storage, std::span<T> from) {
    return movedInto(storage, from.size(), [&](std::size_t i) -> T& { return from[i]; });
  }
  // The same with the `count` elements that pick(0), pick(1), ... name.
  template <class Pick>
  static Elements movedInto(SharedStorage& storage, std::size_t count, Pick pick) {
    Elements out;
    if (count == 0) return out;
    checkSize(count);
    const std::size_t bytes = count * sizeof(T);
    if (bytes <= SharedStorage::largestBlock) {
      out.data_ = static_cast<T*>(storage.allocate(bytes));
      out.holding_ = sharedExact;
      storage.addRef();
    } else {
      const auto log2 = static_cast<std::size_t>(std::bit_width(count - 1));
      out.holding_ = heapRoom(log2);
      out.data_ = static_cast<T*>(::operator new(sizeof(T) << log2));
    }
    T* const data = out.data_;
    for (std::size_t i = 0; i < count; ++i) new (data + i) T(std::move(pick(i)));
    out.size_ = static_cast<std::uint32_t>(count);
    return out;
  }

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept {
    if (data_ == nullptr) return 0;
    return holding_ == sharedExact ? size_ : size_type{1} << static_cast<unsigned>(holding_);
  }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void push_back(T&& element) { emplace_back(std::move(element)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) {
      // The new element is made before the old ones move: it may be made
      // from one of them.
      Elements grown = withRoom(size_ + 1);
      new (grown.data_ + size_) T(std::forward<Args>(args)...);
      for (std::uint32_t i = 0; i < size_; ++i) new (grown.data_ + i) T(std::move(data_[i]));
      grown.size_ = size_ + 1;
      *this = std::move(grown);
      return back();
    }
    T* slot = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void pop_back() noexcept { data_[--size_].~T(); }
  void reserve(size_type n) {
    if (n <= capacity()) return;
    Elements grown = withRoom(n);
    for (std::uint32_t i = 0; i < size_; ++i) new (grown.data_ + i) T(std::move(data_[i]));
    grown.size_ = size_;
    *this = std::move(grown);
  }
  void clear() noexcept {
    Elements old;
    old.take(*this);
  }

 private:
  friend class Value;
  // log2 of the heap block's room, or sharedExact.
  enum class Holding : std::uint8_t { none = 0, sharedExact = 0xFF };
  static constexpr Holding sharedExact = Holding::sharedExact;
  static Holding heapRoom(std::size_t log2) { return static_cast<Holding>(log2); }
  static constexpr std::size_t maxSize = 0xFFFFFFFF;

  static void checkSize(std::size_t n) {
    if (n > maxSize) throw std::length_error("too many elements");
  }
  // An empty heap block with room for at least n elements.
  static Elements withRoom(std::size_t n) {
    checkSize(n);
    Elements out;
    const auto log2 = static_cast<std::size_t>(std::bit_width(std::max<std::size_t>(n, 4) - 1));
    out.holding_ = heapRoom(log2);
    out.data_ = static_cast<T*>(::operator new(sizeof(T) << log2));
    return out;
  }
  void take(Elements& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    holding_ = std::exchange(other.holding_, Holding::none);
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~T();
    if (holding_ == sharedExact) {
      SharedStorage::of(data_)->dropRef();
    } else {
      ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = 0;
    holding_ = Holding::none;
  }

  OwnerTag tag_{};
  Holding holding_ = Holding::none;
  std::uint16_t spare_ = 0;
  std::uint32_t size_ = 0;
  T* data_ = nullptr;
};

}  // namespace cardtable::models
