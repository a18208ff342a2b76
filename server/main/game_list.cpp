// The game list's storage: the threads' blocks of entries, and walking them.
#include "main/game_list.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "base/budget.hpp"

namespace cardtable {

struct GameList::Block {
  Block* next = nullptr;
};

namespace {

// Numbers the lists, so that a thread tells its storage for this list from
// storage it had for one that is gone.
std::atomic<std::uint64_t> listSerials{0};

// A thread's entries are faulted in a run of pages at a time, ahead of the
// entries that fill them: one call instead of a page fault every few dozen
// games, and a block that is partly filled takes little more than the
// memory of its entries.
constexpr std::size_t populateBytes = std::size_t{64} * 1024;
constexpr std::size_t pageBytes = 4096;

// Faults in [from, to) for writing. Kernels before 5.14 do not know the
// advice; there the pages are faulted in one by one as they are written.
void populate(char* from, char* to) {
  thread_local bool unsupported = false;
  if (unsupported) return;
  if (madvise(from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    unsupported = true;
  }
}

}  // namespace

GameList::GameList() : serial_(listSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

GameList::Entry* GameList::place(models::Game&& game) {
  return new (slot()) Entry{nullptr, FiledGame(std::move(game))};
}

void* GameList::slot() {
  // Where the calling thread puts its next entry, and for which list.
  struct Storage {
    std::uint64_t list = 0;
    char* next = nullptr;
    char* populated = nullptr;  // pages up to here are faulted in
    char* end = nullptr;
  };
  thread_local Storage storage;
  if (storage.list != serial_ || storage.end - storage.next < static_cast<std::ptrdiff_t>(sizeof(Entry))) {
    void* pages = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    Block* block = new (pages) Block;
    {
      std::lock_guard guard(blocksLock_);
      block->next = blocks_;
      blocks_ = block;
    }
    char* first = static_cast<char*>(pages) + entriesOffset;
    storage = {serial_, first, first, first + blockEntries * sizeof(Entry)};
  }
  if (storage.populated - storage.next < static_cast<std::ptrdiff_t>(sizeof(Entry))) {
    // From the page the next entry starts in, a run of pages on.
    char* from = storage.next - (reinterpret_cast<std::uintptr_t>(storage.next) % pageBytes);
    char* to = std::min(from + populateBytes, storage.end);
    populate(from, to);
    // Counted as they are faulted in, here or as they are written.
    const auto bytes = static_cast<std::uint64_t>(to - std::max(from, storage.populated));
    budget::charge(bytes);
    populated_.fetch_add(bytes, std::memory_order_relaxed);
    storage.populated = to;
  }
  void* slot = storage.next;
  storage.next += sizeof(Entry);
  return slot;
}

std::vector<models::Game> GameList::inOrder() const {
  std::vector<models::Game> games(size_);
  std::size_t i = size_;
  for (const FiledGame& game : *this) games[--i] = game.record();
  return games;
}

GameList::~GameList() {
  for (const Entry* entry = latest_; entry != nullptr;) {
    const Entry* earlier = entry->earlier;
    entry->~Entry();
    entry = earlier;
  }
  for (Block* block = blocks_; block != nullptr;) munmap(std::exchange(block, block->next), blockBytes);
  budget::discharge(populated_.load(std::memory_order_relaxed));
}

}  // namespace cardtable
