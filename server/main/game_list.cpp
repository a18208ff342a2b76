// The game list's blocks: mapping, linking and walking them.
#include "main/game_list.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace cardtable {

struct GameList::Block {
  Block* next = nullptr;
};

void GameList::prepare() {
  if (spare_.load(std::memory_order_acquire) != nullptr) return;
  // MAP_POPULATE faults the pages in now, so that appends into the block
  // take no page faults under the caller's lock.
  void* pages = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  Block* block = new (pages) Block;
  Block* none = nullptr;
  if (!spare_.compare_exchange_strong(none, block, std::memory_order_acq_rel)) {
    munmap(pages, blockBytes);  // another thread got there first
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
}

}  // namespace cardtable
