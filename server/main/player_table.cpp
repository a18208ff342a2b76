// The players' open-addressing table: linear probing, removal by backward
// shift, and the move from one storage to the next.
#include "main/player_table.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace cardtable {

namespace {

using Entry = PlayerTable::Entry;
using Storage = PlayerTable::Storage;

constexpr std::size_t minCapacity = 32;
constexpr std::uint8_t emptySlot = 0;
constexpr std::uint8_t farSlot = 255;  // 254 or more from home: worked out from the ID
// Entries moved, or empty slots passed, in one hold of the lock.
constexpr std::size_t migrationSteps = 64;

// Player IDs are random, but a caller may file any ID: the bytes are mixed
// (murmur3's finaliser) so that IDs alike in most of their bytes spread.
std::uint64_t hashOf(const models::IdBytes& id) {
  std::uint64_t low;
  std::uint64_t high;
  std::memcpy(&low, id.data(), sizeof low);
  std::memcpy(&high, id.data() + sizeof low, sizeof high);
  std::uint64_t h = low ^ (high * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

bool sameId(const models::IdBytes& a, const models::IdBytes& b) {
  std::uint64_t a0;
  std::uint64_t a1;
  std::uint64_t b0;
  std::uint64_t b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The slot a hash starts at: its high 32 bits scaled to the capacity.
std::size_t homeOf(std::uint64_t hash, std::size_t capacity) { return ((hash >> 32) * capacity) >> 32; }

std::size_t nextSlot(const Storage& s, std::size_t i) { return i + 1 == s.capacity ? 0 : i + 1; }

std::size_t distanceAt(const Storage& s, std::size_t i) {
  const std::uint8_t d = s.distance[i];
  if (d != farSlot) [[likely]]
    return d - 1u;
  const std::size_t home = homeOf(hashOf(s.entries[i].id), s.capacity);
  return i >= home ? i - home : i + s.capacity - home;
}

void setDistance(Storage& s, std::size_t i, std::size_t d) {
  s.distance[i] = d < farSlot - 1u ? static_cast<std::uint8_t>(d + 1) : farSlot;
}

// Where `id` is, or the empty slot its search ended at, and how far that
// is from its home.
struct Probe {
  std::size_t slot;
  std::size_t distance;
  bool found;
};

Probe probe(const Storage& s, const models::IdBytes& id) {
  std::size_t i = homeOf(hashOf(id), s.capacity);
  for (std::size_t d = 0;; ++d) {
    const std::uint8_t at = s.distance[i];
    if (at == emptySlot) return {i, d, false};
    // Only an entry as far from home as `id` would be shares its home.
    const bool sameHome = at == d + 1 || (at == farSlot && d + 1 >= farSlot && distanceAt(s, i) == d);
    if (sameHome && sameId(s.entries[i].id, id)) return {i, d, true};
    i = nextSlot(s, i);
  }
}

const Entry* lookUp(const Storage& s, const models::IdBytes& id) {
  if (s.count == 0) return nullptr;
  const Probe p = probe(s, id);
  return p.found ? &s.entries[p.slot] : nullptr;
}

void placeAt(Storage& s, const Probe& p, Entry&& entry) {
  s.entries[p.slot] = std::move(entry);
  setDistance(s, p.slot, p.distance);
  ++s.count;
}

// Puts an entry whose ID `s` does not hold at the first empty slot from
// its home: no ID compared on the way.
void placeNew(Storage& s, Entry&& entry) {
  std::size_t i = homeOf(hashOf(entry.id), s.capacity);
  std::size_t d = 0;
  for (; s.distance[i] != emptySlot; i = nextSlot(s, i)) ++d;
  placeAt(s, {i, d, false}, std::move(entry));
}

// Takes the entry at slot i out into `out`. The gap left is filled by the
// next entry after it, up to the next empty slot, whose home is at or
// before the gap, and so on with the gap that one leaves.
void eraseAt(Storage& s, std::size_t i, Entry& out) {
  out = std::move(s.entries[i]);
  std::size_t gap = i;
  std::size_t fromGap = 1;
  for (std::size_t j = nextSlot(s, i); s.distance[j] != emptySlot; j = nextSlot(s, j), ++fromGap) {
    const std::size_t d = distanceAt(s, j);
    if (d < fromGap) continue;
    s.entries[gap] = std::move(s.entries[j]);
    setDistance(s, gap, d - fromGap);
    gap = j;
    fromGap = 0;
  }
  s.distance[gap] = emptySlot;
  --s.count;
}

bool erase(Storage& s, const models::IdBytes& id, Entry& out) {
  if (s.count == 0) return false;
  const Probe p = probe(s, id);
  if (!p.found) return false;
  eraseAt(s, p.slot, out);
  return true;
}

// 3/5 in use.
std::size_t capacityFor(std::size_t players) { return std::max(minCapacity, (players * 5 + 2) / 3); }

// Past 15/16 in use, storage asked for has not come in time.
bool nearlyFull(const Storage& s) { return (s.count + 1) * 16 > s.capacity * 15; }

bool isNewPlayer(const models::Player& player) { return player.Name == newPlayerName && player.Hand.empty(); }

models::Player recordOf(const Entry& entry) {
  models::Player player;
  player.ID = models::idText(entry.id);
  player.Name = newPlayerName;
  player.Connection = entry.connection;
  return player;
}

void addRecords(const Storage& s, std::vector<models::Player>& out) {
  for (std::size_t i = 0; i < s.capacity; ++i)
    if (s.distance[i] != emptySlot) out.push_back(recordOf(s.entries[i]));
}

}  // namespace

Storage::Storage(std::size_t capacity)
    : capacity(capacity),
      distance(std::make_unique<std::uint8_t[]>(capacity)),
      entries(std::make_unique<Entry[]>(capacity)) {}

Storage::Storage(Storage&& other) noexcept
    : capacity(std::exchange(other.capacity, 0)),
      count(std::exchange(other.count, 0)),
      distance(std::move(other.distance)),
      entries(std::move(other.entries)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  capacity = std::exchange(other.capacity, 0);
  count = std::exchange(other.count, 0);
  distance = std::move(other.distance);
  entries = std::move(other.entries);
  return *this;
}

PlayerTable::Prepared PlayerTable::prepare(const models::Player& player) {
  Prepared prepared;
  if (const std::optional<models::IdBytes> bytes = models::idBytes(player.ID.view())) {
    prepared.uuid_ = true;
    prepared.entry_.id = *bytes;
    if (isNewPlayer(player)) {
      prepared.entry_.connection = player.Connection;
      return prepared;
    }
  }
  // The node is made in a map of its own, so that it is allocated here.
  Others scratch;
  prepared.other_ = scratch.extract(scratch.emplace(player.ID.str(), player).first);
  return prepared;
}

PlayerTable::Prepared PlayerTable::prepareNew(const models::IdBytes& id,
                                              const std::shared_ptr<websocket::Connection>& connection) {
  Prepared prepared;
  prepared.uuid_ = true;
  prepared.entry_.id = id;
  prepared.entry_.connection = connection;
  return prepared;
}

// Each ID is in one place at most: the current storage, the old one while
// entries move over, or the map of others.
std::size_t PlayerTable::put(Prepared&& player, Leftovers& leftovers) {
  const models::IdBytes& id = player.entry_.id;
  if (!player.other_.empty()) {
    if (player.uuid_) eraseEntry(id, leftovers);
    auto result = others_.insert(std::move(player.other_));
    if (!result.inserted) {
      // The node handed back takes the older record out.
      std::swap(result.position->second, result.node.mapped());
      leftovers.other = std::move(result.node);
    }
    return wanted();
  }
  if (draining_.count != 0) erase(draining_, id, leftovers.entry);
  if (!others_.empty()) eraseOther(id, leftovers);
  // The first player's storage, or one past 15/16 in use, is made at once.
  if (nearlyFull(current_)) rebuild(current_.count + draining_.count + 1, leftovers);
  const Probe p = probe(current_, id);
  if (p.found) {
    leftovers.entry.connection =
        std::exchange(current_.entries[p.slot].connection, std::move(player.entry_.connection));
  } else {
    placeAt(current_, p, std::move(player.entry_));
  }
  return wanted();
}

std::size_t PlayerTable::remove(const models::IdBytes& id, Leftovers& leftovers) {
  if (!eraseEntry(id, leftovers) && !others_.empty()) eraseOther(id, leftovers);
  return wanted();
}

std::size_t PlayerTable::removeOther(std::string_view id, Leftovers& leftovers) {
  const auto it = others_.find(id);
  if (it != others_.end()) leftovers.other = others_.extract(it);
  return wanted();
}

bool PlayerTable::eraseEntry(const models::IdBytes& id, Leftovers& leftovers) {
  return erase(current_, id, leftovers.entry) || erase(draining_, id, leftovers.entry);
}

void PlayerTable::eraseOther(const models::IdBytes& id, Leftovers& leftovers) {
  const auto it = others_.find(models::idText(id).view());
  if (it != others_.end()) leftovers.other = others_.extract(it);
}

std::size_t PlayerTable::wanted() {
  if (resizeAsked_ || moving_) return 0;
  const std::size_t players = current_.count;
  const bool over = players * 4 > current_.capacity * 3;
  const bool under = current_.capacity > minCapacity && players * 16 < current_.capacity * 5;
  if (!over && !under) return 0;
  const std::size_t capacity = capacityFor(players);
  if (capacity == current_.capacity) return 0;
  resizeAsked_ = true;
  return capacity;
}

bool PlayerTable::install(Storage&& storage, Leftovers& leftovers) {
  resizeAsked_ = false;
  // Too small by now for the players filed meanwhile: a later operation
  // asks again.
  if (moving_ || current_.count * 4 > storage.capacity * 3) {
    leftovers.storage = std::move(storage);
    return false;
  }
  draining_ = std::move(current_);
  current_ = std::move(storage);
  if (draining_.count == 0) {
    leftovers.storage = std::move(draining_);
    return false;
  }
  cursor_ = 0;
  moving_ = true;
  return true;
}

// Moves entries out of the old storage from the cursor on, each time the
// rest of a run of entries up to an empty slot: an entry's home and every
// slot up to its own are in use, so the end of a run can go without a
// search for any entry left ending early, and no removal is needed to
// close a gap. Every slot the cursor has passed is empty, and stays so: a
// backward shift moves an entry only within its run. Done once the old
// storage is empty.
bool PlayerTable::migrate(Leftovers& leftovers) {
  for (std::size_t step = 0; moving_ && step < migrationSteps;) {
    if (draining_.count == 0) {
      leftovers.storage = std::move(draining_);
      moving_ = false;
      break;
    }
    if (draining_.distance[cursor_] == emptySlot) {
      cursor_ = nextSlot(draining_, cursor_);
      ++step;
      continue;
    }
    std::size_t run = 0;
    for (std::size_t i = cursor_; draining_.distance[i] != emptySlot; i = nextSlot(draining_, i)) ++run;
    if ((current_.count + run) * 16 > current_.capacity * 15) {
      rebuild(current_.count + draining_.count, leftovers);
      break;
    }
    for (; run != 0; --run, ++step, cursor_ = nextSlot(draining_, cursor_)) {
      placeNew(current_, std::move(draining_.entries[cursor_]));
      draining_.distance[cursor_] = emptySlot;
      --draining_.count;
    }
  }
  return !moving_;
}

// Storage for `players` made under the lock, and every entry moved into it
// at once: only for the first player, and for a table that filled before
// the storage it asked for came.
void PlayerTable::rebuild(std::size_t players, Leftovers& leftovers) {
  Storage next(capacityFor(players));
  for (Storage* old : {&current_, &draining_}) {
    for (std::size_t i = 0; i < old->capacity; ++i) {
      if (old->distance[i] == emptySlot) continue;
      placeNew(next, std::move(old->entries[i]));
    }
  }
  leftovers.drained = std::move(draining_);
  leftovers.storage = std::move(current_);
  current_ = std::move(next);
  moving_ = false;
}

void PlayerTable::abandonResize() { resizeAsked_ = false; }

std::size_t PlayerTable::slotOf(const models::IdBytes& id, std::size_t capacity) {
  return homeOf(hashOf(id), capacity);
}

std::size_t PlayerTable::size() const { return current_.count + draining_.count + others_.size(); }

const Entry* PlayerTable::findEntry(const models::IdBytes& id) const {
  const Entry* entry = lookUp(current_, id);
  return entry != nullptr ? entry : lookUp(draining_, id);
}

std::size_t PlayerTable::count(std::string_view id) const { return find(id) ? 1 : 0; }

std::optional<models::Player> PlayerTable::find(std::string_view id) const {
  if (const std::optional<models::IdBytes> bytes = models::idBytes(id)) {
    if (const Entry* entry = findEntry(*bytes)) return recordOf(*entry);
  }
  const auto it = others_.find(id);
  if (it == others_.end()) return std::nullopt;
  return it->second;
}

models::Player PlayerTable::at(std::string_view id) const {
  std::optional<models::Player> player = find(id);
  if (!player) throw std::out_of_range("no player filed under " + std::string(id));
  return std::move(*player);
}

std::vector<models::Player> PlayerTable::records() const {
  std::vector<models::Player> out;
  out.reserve(size());
  addRecords(current_, out);
  addRecords(draining_, out);
  for (const auto& [id, player] : others_) out.push_back(player);
  return out;
}

}  // namespace cardtable
