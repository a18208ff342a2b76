// The list of games: records in order of creation, only ever appended.
//
// Filing is split so that the caller's lock is held for a store of 8 bytes:
// place() builds the record in storage of the calling thread's own, which
// no other thread writes, so its lines stay in that CPU's cache; prepare()
// maps and touches a spare block of the list; both run outside the lock.
// append() then puts the record's address in the next slot, starting a
// block with the spare when the last one is full (and refusing when the
// spare is not ready yet). Records and addresses are kept in blocks of
// pages mapped straight from the system, so a filed game costs its record
// and its address (bytesPerGame) and next to nothing more.
//
// The list itself does no locking: append() and the readers must be
// serialised by the caller; place(), prepare() and awaitSpare() may run at
// any time, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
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
  // Games whose addresses a block of the list holds.
  static constexpr std::size_t blockGames = (blockBytes - gamesOffset) / sizeof(models::Game*);
  // Records a block of a thread's storage holds.
  static constexpr std::size_t blockRecords = (blockBytes - gamesOffset) / sizeof(models::Game);
  // What a filed game takes, but for the blocks' headers and the unused
  // room at the end of the last ones.
  static constexpr std::size_t bytesPerGame = sizeof(models::Game) + sizeof(models::Game*);

  GameList();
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

  // Moves `game` into a record in the calling thread's storage for this
  // list, for append(). Throws std::bad_alloc when no memory can be mapped.
  models::Game* place(models::Game&& game);

  // Puts `record`, from place(), in the next slot. Returns false when the
  // last block is full and no spare is ready: awaitSpare() and try again.
  bool append(models::Game* record) {
    if (tailUsed_ == blockGames && !startBlock()) return false;
    *static_cast<models::Game**>(slotAddress(tail_, tailUsed_)) = record;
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
    return reinterpret_cast<char*>(block) + gamesOffset + i * sizeof(models::Game*);
  }
  static models::Game* slot(const Block* block, std::size_t i) {
    return *reinterpret_cast<models::Game* const*>(reinterpret_cast<const char*>(block) + gamesOffset +
                                                   i * sizeof(models::Game*));
  }
  static Block* mapBlock(bool populate);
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
  // The threads' blocks of records, for the destructor; and the number that
  // tells this list's storage in a thread from an earlier list's.
  std::mutex recordBlocksLock_;
  Block* recordBlocks_ = nullptr;
  const std::uint64_t serial_;
};

}  // namespace cardtable
