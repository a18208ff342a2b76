// The game list's blocks: mapping, linking and walking them; the threads'
// storage of records.
#include "main/game_list.hpp"

#include <sys/mman.h>

#include <thread>
#include <utility>

namespace cardtable {

struct GameList::Block {
  Block* next = nullptr;
};

namespace {
std::atomic<std::uint64_t> listSerials{0};
}

GameList::GameList() : serial_(listSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

GameList::Block* GameList::mapBlock(bool populate) {
  // MAP_POPULATE faults the pages in now, so that writes into the block
  // take no page faults: the list's blocks are written under the caller's
  // lock. A thread's records are written outside it, so their pages are
  // faulted in as they fill, and a block that is partly filled takes only
  // the memory of its records.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
  void* pages = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return new (pages) Block;
}

models::Game* GameList::place(models::Game&& game) {
  // Where the calling thread puts its next record, and for which list.
  struct Storage {
    std::uint64_t list = 0;
    char* next = nullptr;
    std::size_t left = 0;
  };
  thread_local Storage storage;
  if (storage.list != serial_ || storage.left == 0) {
    Block* block = mapBlock(false);
    {
      std::lock_guard guard(recordBlocksLock_);
      block->next = recordBlocks_;
      recordBlocks_ = block;
    }
    storage = {serial_, reinterpret_cast<char*>(block) + gamesOffset, blockRecords};
  }
  auto* record = new (storage.next) models::Game(std::move(game));
  storage.next += sizeof(models::Game);
  --storage.left;
  return record;
}

void GameList::prepare() {
  if (spare_.load(std::memory_order_acquire) != nullptr) return;
  // One thread maps the spare while the others go on filing into the room
  // left in the last block: several mapping at once would all but one have
  // to unmap theirs, and every unmapping interrupts all the process's CPUs
  // to flush their address translations.
  if (preparing_.exchange(true, std::memory_order_acquire)) return;
  // Only the thread that holds `preparing_` puts a spare in, so one that
  // is still missing now stays missing until this one is stored.
  if (spare_.load(std::memory_order_acquire) == nullptr) {
    try {
      spare_.store(mapBlock(true), std::memory_order_release);
    } catch (...) {
      preparing_.store(false, std::memory_order_release);
      throw;
    }
  }
  preparing_.store(false, std::memory_order_release);
}

void GameList::awaitSpare() {
  while (true) {
    prepare();
    if (spare_.load(std::memory_order_acquire) != nullptr) return;
    std::this_thread::yield();  // another thread is mapping it
  }
}

bool GameList::startBlock() {
  Block* block = spare_.exchange(nullptr, std::memory_order_acq_rel);
  if (block == nullptr) return false;
  if (tail_ == nullptr) {
    head_ = block;
  } else {
    tail_->next = block;
  }
  tail_ = block;
  tailUsed_ = 0;
  return true;
}

const models::Game& GameList::operator[](std::size_t i) const {
  const Block* block = head_;
  for (; i >= blockGames; i -= blockGames) block = block->next;
  return *slot(block, i);
}

GameList::const_iterator& GameList::const_iterator::operator++() {
  --left_;
  if (++index_ == blockGames) {
    block_ = block_->next;
    index_ = 0;
  }
  return *this;
}

GameList::~GameList() {
  std::size_t left = size_;
  for (Block* block = head_; block != nullptr;) {
    Block* next = block->next;
    const std::size_t used = left < blockGames ? left : blockGames;
    for (std::size_t i = 0; i < used; ++i) slot(block, i)->~Game();
    left -= used;
    munmap(block, blockBytes);
    block = next;
  }
  if (Block* spare = spare_.load()) munmap(spare, blockBytes);
  for (Block* block = recordBlocks_; block != nullptr;) munmap(std::exchange(block, block->next), blockBytes);
}

}  // namespace cardtable
