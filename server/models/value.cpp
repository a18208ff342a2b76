// The generic value: construction, map ordering and destruction without
// recursion.
#include "models/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace cardtable::models {

namespace {

// An entry in the index that sorts map entries: eight bytes of its key.
struct KeyRef {
  std::uint64_t chunk = 0;  // key bytes from the round's offset, big-endian, zero-padded
  std::uint32_t index = 0;  // the entry's position
  std::uint8_t left = 0;    // key bytes from the offset: 0 to 8, or 9 for more
  bool sameAsNext = false;  // the next entry in order has the same key
};

void setChunk(KeyRef& ref, const std::string& key, std::size_t offset) {
  const std::size_t left = key.size() - offset;
  std::uint64_t chunk = 0;
  if (left >= 8) {
    std::memcpy(&chunk, key.data() + offset, 8);
    if constexpr (std::endian::native == std::endian::little) chunk = std::byteswap(chunk);
  } else {
    for (std::size_t b = 0; b < left; ++b)
      chunk |= std::uint64_t{static_cast<unsigned char>(key[offset + b])} << (56 - 8 * b);
  }
  ref.chunk = chunk;
  ref.left = static_cast<std::uint8_t>(left > 8 ? 9 : left);
}

// Digit d of the sort key (chunk, left), least significant first.
unsigned digit(const KeyRef& ref, unsigned d) {
  return d == 0 ? ref.left : static_cast<unsigned>(ref.chunk >> (8 * (d - 1))) & 0xFF;
}

// Sorts `refs` by (chunk, left), keeping the order of ties: insertion for a
// few, else a radix sort that skips the digits all refs share.
void sortByChunk(std::span<KeyRef> refs, std::span<KeyRef> scratch) {
  const std::size_t n = refs.size();
  const auto before = [](const KeyRef& a, const KeyRef& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.left < b.left;
  };
  if (n < 32) {
    for (std::size_t i = 1; i < n; ++i) {
      const KeyRef ref = refs[i];
      std::size_t j = i;
      for (; j > 0 && before(ref, refs[j - 1]); --j) refs[j] = refs[j - 1];
      refs[j] = ref;
    }
    return;
  }
  constexpr unsigned digits = 9;
  std::vector<std::array<std::uint32_t, 256>> counts(digits);
  for (const KeyRef& ref : refs) {
    for (unsigned d = 0; d < digits; ++d) ++counts[d][digit(ref, d)];
  }
  KeyRef* from = refs.data();
  KeyRef* to = scratch.data();
  for (unsigned d = 0; d < digits; ++d) {
    std::array<std::uint32_t, 256>& count = counts[d];
    if (count[digit(*from, d)] == n) continue;  // every ref has this digit
    std::uint32_t start = 0;
    for (std::uint32_t& c : count) start += std::exchange(c, start);
    for (std::size_t i = 0; i < n; ++i) to[count[digit(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != refs.data()) std::copy(from, from + n, refs.data());
}

}  // namespace

Value Value::text(std::string s) {
  Value v;
  v.head_.text = new std::string(std::move(s));
  v.head_.tag = tagOf(Kind::Text);
  return v;
}

Value Value::text(std::string_view s, SharedStorage& storage) {
  Value v;
  v.head_.text = new (storage.allocate(sizeof(std::string))) std::string(s);
  storage.addRef();
  v.head_.sharedText = true;
  v.head_.tag = tagOf(Kind::Text);
  return v;
}

void Value::releaseText() noexcept {
  if (head_.sharedText) {
    head_.text->~basic_string();
    SharedStorage::of(head_.text)->dropRef();
  } else {
    delete head_.text;
  }
}

Value Value::list(List elements) {
  Value v;
  new (&v.list_) List(std::move(elements));
  v.list_.tag_ = tagOf(Kind::List);
  return v;
}

Value Value::map(Map entries) {
  sortEntries(entries);
  Value v;
  new (&v.map_) Map(std::move(entries));
  v.map_.tag_ = tagOf(Kind::Map);
  return v;
}

void Value::sortEntries(Map& entries) {
  std::vector<std::uint32_t> order;
  if (!keyOrder(entries, order)) return;
  Map sorted;
  sorted.reserve(order.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

bool Value::keyOrder(std::span<const Entry> entries, std::vector<std::uint32_t>& order) {
  const auto notAscending = [](const Entry& a, const Entry& b) { return !(a.first < b.first); };
  // Already in order with unique keys: the common case of small maps.
  if (std::adjacent_find(entries.begin(), entries.end(), notAscending) == entries.end()) return false;

  const std::size_t n = entries.size();
  order.clear();
  if (n <= 16) {
    // A few entries: their positions sorted by insertion, ties of keys kept
    // in document order, then each run of equal keys cut to its last.
    std::uint32_t sorted[16];
    for (std::size_t i = 0; i < n; ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      const std::string& key = entries[i].first;
      std::size_t j = i;
      for (; j > 0 && key < entries[sorted[j - 1]].first; --j) sorted[j] = sorted[j - 1];
      sorted[j] = index;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && entries[sorted[i]].first == entries[sorted[i + 1]].first) continue;
      order.push_back(sorted[i]);
    }
    return true;
  }

  // The entries stay where they are while an index of them is sorted, eight
  // key bytes at a time: first by bytes 0..7, then each run of keys that tie
  // and go on is sorted again by their next eight bytes, and so on. Each
  // round is a stable radix sort, so ties of whole keys keep document order
  // and the work grows with the key bytes, whatever keys repeat or share
  // long beginnings.
  std::vector<KeyRef> refs(n);
  std::vector<KeyRef> scratch(n);
  for (std::size_t i = 0; i < n; ++i) refs[i].index = static_cast<std::uint32_t>(i);
  struct Round {
    std::size_t begin, end, offset;
  };
  std::vector<Round> rounds{{0, n, 0}};
  while (!rounds.empty()) {
    const Round round = rounds.back();
    rounds.pop_back();
    for (std::size_t i = round.begin; i < round.end; ++i) {
      setChunk(refs[i], entries[refs[i].index].first, round.offset);
    }
    sortByChunk(std::span(refs).subspan(round.begin, round.end - round.begin),
                std::span(scratch).subspan(round.begin, round.end - round.begin));
    for (std::size_t i = round.begin; i < round.end;) {
      std::size_t j = i + 1;
      while (j < round.end && refs[j].chunk == refs[i].chunk && refs[j].left == refs[i].left) ++j;
      if (refs[i].left <= 8) {
        // The whole keys are equal.
        for (std::size_t k = i; k + 1 < j; ++k) refs[k].sameAsNext = true;
      } else if (j - i > 1) {
        rounds.push_back({i, j, round.offset + 8});
      }
      i = j;
    }
  }
  // Of each run of equal keys keep the last, which came last in the input.
  order.reserve(n);
  for (const KeyRef& ref : refs) {
    if (!ref.sameAsNext) order.push_back(ref.index);
  }
  return true;
}

void Value::replaceContainer(Value& other) noexcept {
  // `other` may live inside this value. Moving the container out leaves its
  // elements where they are, so `other` stays valid until it is taken; the
  // rest goes with `old`.
  Value old;
  old.takeFrom(*this);
  takeFrom(other);
}

void Value::releaseTree() noexcept {
  // Depth first through a stack of the containers being taken apart: each
  // is destroyed once none of its children holds anything more, so nothing
  // recurses and nothing moves.
  struct Frame {
    Value* container;
    std::size_t next;  // the first child not yet looked at
  };
  std::size_t next = 0;
  Value* first = nextWithContent(next);
  if (first == nullptr) {
    dropLeaves();  // the common case: no stack needed
    return;
  }
  std::vector<Frame> open{{this, next}, {first, 0}};
  while (!open.empty()) {
    Frame& frame = open.back();
    Value* child = frame.container->nextWithContent(frame.next);
    if (child != nullptr) {
      open.push_back({child, 0});
    } else {
      frame.container->dropLeaves();
      open.pop_back();
    }
  }
}

Value* Value::nextWithContent(std::size_t& next) noexcept {
  const auto holds = [](const Value& v) {
    return (v.kind() == Kind::List && !v.list_.empty()) || (v.kind() == Kind::Map && !v.map_.empty());
  };
  if (kind() == Kind::List) {
    while (next < list_.size()) {
      Value& v = list_[next++];
      if (holds(v)) return &v;
    }
  } else if (kind() == Kind::Map) {
    while (next < map_.size()) {
      Value& v = map_[next++].second;
      if (holds(v)) return &v;
    }
  }
  return nullptr;
}

void Value::dropLeaves() noexcept {
  if (kind() == Kind::List) {
    list_.~List();
  } else if (kind() == Kind::Map) {
    map_.~Map();
  } else {
    return;
  }
  head_ = Head{};
}

const std::string& Value::emptyText() {
  static const std::string empty;
  return empty;
}

const Value::List& Value::emptyList() {
  static const List empty;
  return empty;
}

const Value::Map& Value::emptyMap() {
  static const Map empty;
  return empty;
}

void Value::becomeEmpty(Kind kind) {
  release();
  switch (kind) {
    case Kind::Text:
      head_.text = new std::string();
      head_.tag = tagOf(Kind::Text);
      break;
    case Kind::List:
      new (&list_) List();
      list_.tag_ = tagOf(Kind::List);
      break;
    case Kind::Map:
      new (&map_) Map();
      map_.tag_ = tagOf(Kind::Map);
      break;
    default: break;
  }
}

}  // namespace cardtable::models
