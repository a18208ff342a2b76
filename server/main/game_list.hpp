// The list of games: filed games in order of creation, only ever appended.
//
// Filing is split so that the caller's lock is held for the writes of one
// cache line: place() builds the filed game, with room for a link, in storage
// of the calling thread's own, which no other thread writes, so its lines
// stay in that CPU's cache; it runs outside the lock. append() then links
// the entry to the one filed before it and makes it the latest: it writes
// the entry's link (a line the caller already has) and the list's own
// fields, which share their line with the caller's lock. Nothing that
// another CPU wrote last is touched under the lock but that one line.
//
// The list is kept from the latest entry back to the first. Entries are
// kept in blocks of pages mapped straight from the system, so a filed game
// costs its entry (bytesPerGame) and next to nothing more; a game is read
// back as a record with FiledGame::record().
//
// The list itself does no locking: append() and the readers must be
// serialised by the caller; place() may run at any time, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "main/filed_game.hpp"
#include "models/records.hpp"

namespace cardtable {

class GameList {
  struct Block;

 public:
  // A filed game and its link to the game filed before it.
  struct Entry {
    Entry* earlier = nullptr;
    FiledGame game;
  };

  // Entries placed and not yet appended, in order, chained through their
  // links from the latest back to the first as they will stand in the list,
  // so that appending them all is one splice (append(Chain&)). It costs no
  // memory of its own, and it is trivially destructible, for a
  // thread_local chain that must not be gone before the thread's last use.
  class Chain {
   public:
    bool empty() const { return latest_ == nullptr; }
    void push(Entry* entry) {
      entry->earlier = latest_;
      if (latest_ == nullptr) first_ = entry;
      latest_ = entry;
      ++size_;
    }

   private:
    friend class GameList;
    Entry* first_ = nullptr;
    Entry* latest_ = nullptr;
    std::size_t size_ = 0;
  };

  static constexpr std::size_t blockBytes = std::size_t{1} << 20;
  // The block's header (the link to the next block) takes the first line.
  static constexpr std::size_t entriesOffset = 64;
  // Entries a block of a thread's storage holds.
  static constexpr std::size_t blockEntries = (blockBytes - entriesOffset) / sizeof(Entry);
  // What a filed game takes, but for the blocks' headers and the unused
  // room at the end of each thread's last block.
  static constexpr std::size_t bytesPerGame = sizeof(Entry);
  static_assert(bytesPerGame <= 56, "a filed game is meant to take at most 56 bytes");

  GameList();
  GameList(const GameList&) = delete;
  GameList& operator=(const GameList&) = delete;
  ~GameList();

  // Files `game` in an entry in the calling thread's storage for this list,
  // for append(). Throws std::bad_alloc when no memory can be mapped, or
  // none allocated for what the record keeps out of line.
  Entry* place(models::Game&& game);
  // The same for a new game, which takes no memory but its entry.
  Entry* placeNew(const NewGame& game) { return new (slot()) Entry{nullptr, FiledGame(game)}; }

  // Files `entry`, from place(), as the latest game.
  void append(Entry* entry) {
    entry->earlier = latest_;
    latest_ = entry;
    ++size_;
  }
  // Files the entries of `chain`, in its order, after the latest game, and
  // empties it: the writes of append(), whatever the chain's length.
  void append(Chain& chain) {
    if (chain.empty()) return;
    chain.first_->earlier = latest_;
    latest_ = chain.latest_;
    size_ += chain.size_;
    chain = Chain();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Walks the games from the latest back to the first.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FiledGame;
    using difference_type = std::ptrdiff_t;
    using pointer = const FiledGame*;
    using reference = const FiledGame&;

    const_iterator() = default;
    explicit const_iterator(const Entry* entry) : entry_(entry) {}
    reference operator*() const { return entry_->game; }
    pointer operator->() const { return &entry_->game; }
    const_iterator& operator++() {
      entry_ = entry_->earlier;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return entry_ == other.entry_; }

   private:
    const Entry* entry_ = nullptr;
  };

  const_iterator begin() const { return const_iterator(latest_); }
  const_iterator end() const { return {}; }

  // The games' records in order of creation: meant for tests and diagnostics.
  std::vector<models::Game> inOrder() const;

 private:
  // Room for the next entry in the calling thread's storage.
  void* slot();

  // Written by every append, beside the caller's lock.
  Entry* latest_ = nullptr;
  std::size_t size_ = 0;
  // The threads' blocks of entries, for the destructor; and the number that
  // tells this list's storage in a thread from an earlier list's. Kept off
  // the line of the fields above, as place() reads `serial_` on every thread.
  alignas(64) std::mutex blocksLock_;
  Block* blocks_ = nullptr;
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> populated_{0};  // bytes of the blocks faulted in, counted in the budget
};

}  // namespace cardtable
