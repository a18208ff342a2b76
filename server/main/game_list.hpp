// The list of games: records held by value, in order of creation, only ever
// appended. They are kept in blocks of pages mapped straight from the
// system, each block a header and then as many games as fit, so a filed
// game costs its record's size and next to nothing more.
//
// Appending is split so that it can run under a lock in a few instructions:
// prepare() maps and touches a spare block (outside the lock), append() puts
// a built record in the next slot, starting a block with the spare when the
// last one is full (and refusing when the spare is not ready yet). The list
// itself does no locking: append() and the readers must be serialised by the
// caller; prepare() and awaitSpare() may run at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "models/records.hpp"

namespace cardtable {

class GameList {
  struct Block;

 public:
  static constexpr std::size_t blockBytes = std::size_t{1} << 20;
  // The block's header (the link to the next block) takes the first line.
  static constexpr std::size_t gamesOffset = 64;
  static constexpr std::size_t blockGames = (blockBytes - gamesOffset) / sizeof(models::Game);

  GameList() = default;
  GameList(const GameList&) = delete;
  GameList& operator=(const GameList&) = delete;
  ~GameList();

  // Readies a spare block for the appends to come, unless there is one or
  // another thread is mapping one. Safe to call from any thread at any time;
  // maps and touches memory only when there is no spare.
  void prepare();
  // Returns once a spare block is ready, mapping it or waiting for the
  // thread that is.
  void awaitSpare();

  // Moves `game` into the next slot. Returns false, leaving `game` as it
  // was, when the last block is full and no spare is ready: awaitSpare()
  // and try again.
  bool append(models::Game& game) {
    if (tailUsed_ == blockGames && !startBlock()) return false;
    new (slotAddress(tail_, tailUsed_)) models::Game(std::move(game));
    ++tailUsed_;
    ++size_;
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Walks the blocks: meant for tests and diagnostics, not for the server.
  const models::Game& operator[](std::size_t i) const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = models::Game;
    using difference_type = std::ptrdiff_t;
    using pointer = const models::Game*;
    using reference = const models::Game&;

    const_iterator() = default;
    const_iterator(const Block* block, std::size_t index, std::size_t left)
        : block_(block), index_(index), left_(left) {}
    reference operator*() const { return *slot(block_, index_); }
    pointer operator->() const { return slot(block_, index_); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return left_ == other.left_; }

   private:
    const Block* block_ = nullptr;
    std::size_t index_ = 0;
    std::size_t left_ = 0;  // games from here to the end
  };

  const_iterator begin() const { return {head_, 0, size_}; }
  const_iterator end() const { return {nullptr, 0, 0}; }

 private:
  static_assert(alignof(models::Game) <= gamesOffset);
  static void* slotAddress(Block* block, std::size_t i) {
    return reinterpret_cast<char*>(block) + gamesOffset + i * sizeof(models::Game);
  }
  static models::Game* slot(Block* block, std::size_t i) {
    return std::launder(static_cast<models::Game*>(slotAddress(block, i)));
  }
  static const models::Game* slot(const Block* block, std::size_t i) {
    return std::launder(reinterpret_cast<const models::Game*>(reinterpret_cast<const char*>(block) + gamesOffset +
                                                              i * sizeof(models::Game)));
  }
  // Links the spare in as the last block; false when there is none.
  bool startBlock();

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  std::size_t tailUsed_ = blockGames;  // "full" until the first block
  std::size_t size_ = 0;
  // Read by prepare() on every thread, so kept off the cache line of the
  // fields above, which every append writes. `preparing_` is held by the
  // one thread mapping a spare.
  char apart_[64] = {};
  std::atomic<Block*> spare_{nullptr};
  std::atomic<bool> preparing_{false};
};

}  // namespace cardtable
