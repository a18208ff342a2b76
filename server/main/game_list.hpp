// The list of games: records held by value, in order of creation, only ever
// appended. It keeps them in large blocks, so that filing a game allocates
// about once in four thousand filings, and a block comes straight from the
// system rather than growing the thread's heap a page at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "models/records.hpp"

namespace cardtable {

class GameList {
 public:
  static constexpr std::size_t blockGames = 4096;

  void push_back(models::Game&& game) {
    if (blocks_.empty() || blocks_.back().size() == blockGames) {
      // Touch the whole block now, so that later filings, made under the
      // registry's lock, do not take page faults there.
      blocks_.emplace_back(blockGames);
      blocks_.back().clear();
    }
    blocks_.back().push_back(std::move(game));
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const models::Game& operator[](std::size_t i) const { return blocks_[i / blockGames][i % blockGames]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = models::Game;
    using difference_type = std::ptrdiff_t;
    using pointer = const models::Game*;
    using reference = const models::Game&;

    const_iterator() = default;
    const_iterator(const GameList* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const GameList* list_ = nullptr;
    std::size_t i_ = 0;
  };

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::vector<std::vector<models::Game>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace cardtable
