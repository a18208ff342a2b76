// The game list's storage: the threads' blocks of entries, and walking them.
#include "main/game_list.hpp"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <utility>

namespace cardtable {

struct GameList::Block {
  Block* next = nullptr;
};

namespace {
std::atomic<std::uint64_t> listSerials{0};
}

GameList::GameList() : serial_(listSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

GameList::Entry* GameList::place(models::Game&& game) {
  // Where the calling thread puts its next entry, and for which list.
  struct Storage {
    std::uint64_t list = 0;
    char* next = nullptr;
    std::size_t left = 0;
  };
  thread_local Storage storage;
  if (storage.list != serial_ || storage.left == 0) {
    // The pages are faulted in as they fill, outside any lock, so a block
    // that is partly filled takes only the memory of its entries.
    void* pages = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    Block* block = new (pages) Block;
    {
      std::lock_guard guard(blocksLock_);
      block->next = blocks_;
      blocks_ = block;
    }
    storage = {serial_, static_cast<char*>(pages) + entriesOffset, blockEntries};
  }
  auto* entry = new (storage.next) Entry{nullptr, std::move(game)};
  storage.next += sizeof(Entry);
  --storage.left;
  return entry;
}

std::vector<const models::Game*> GameList::inOrder() const {
  std::vector<const models::Game*> games(size_);
  std::size_t i = size_;
  for (const models::Game& game : *this) games[--i] = &game;
  return games;
}

GameList::~GameList() {
  for (const Entry* entry = latest_; entry != nullptr;) {
    const Entry* earlier = entry->earlier;
    entry->~Entry();
    entry = earlier;
  }
  for (Block* block = blocks_; block != nullptr;) munmap(std::exchange(block, block->next), blockBytes);
}

}  // namespace cardtable
