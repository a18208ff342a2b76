// PlayerTable: the registry's players by ID, each kept in a compact form of
// its own and read back as the models::Player record it was filed as.
//
// A new player under a UUID's canonical text (the server files no other)
// takes a 32-byte entry in an open-addressing table keyed by the ID's 16
// bytes: the bytes and the reference to the connection; its name is the
// one every new player gets and its hand is empty, so neither is stored.
// Beside each entry is a byte of its distance from the slot its ID hashes
// to (linear probing, with removal by backward shift, so that no removed
// entry is left behind). At most 3/4 and, once the table has grown, at
// least 3/5 of the entries are in use: a player takes 44 to 55 bytes.
// Any other record (another name, cards in its hand, an ID in another form
// such as upper-case digits) is kept whole in a map of its own, by the
// exact text of its ID.
//
// The table grows past 3/4 in use and shrinks below 5/16, to 3/5 either
// way, and never rehashes in one hold of the lock: the operation that finds
// new storage wanted is told so; its caller makes the storage outside the
// lock, hands it in with install(), and then moves the entries over with
// migrate(), a few runs of them a hold, while other operations search both.
// What an operation takes out (the reference to a connection, a record,
// storage given up) is handed to the caller in Leftovers, to be destroyed
// once the lock is released.
//
// Every member but prepare(), prepareNew() and the Storage, Prepared and
// Leftovers constructors and destructors is called with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/id_bytes.hpp"
#include "models/records.hpp"

namespace cardtable {

// The name every new player gets.
inline constexpr std::string_view newPlayerName = "Test Player";

class PlayerTable {
 public:
  // A new player, filed under a UUID's text.
  struct Entry {
    models::IdBytes id{};
    std::weak_ptr<websocket::Connection> connection;
  };

  // The entries of one size, each with its distance from the slot its ID
  // hashes to; made outside the lock, all of it written, so that no page of
  // it is first touched under the lock.
  struct Storage {
    Storage() = default;
    explicit Storage(std::size_t capacity);
    Storage(Storage&& other) noexcept;
    Storage& operator=(Storage&& other) noexcept;

    std::size_t capacity = 0;
    std::size_t count = 0;
    std::unique_ptr<std::uint8_t[]> distance;  // 0: empty; else 1 + the distance (255: 254 or more)
    std::unique_ptr<Entry[]> entries;
  };

  using Others = std::map<std::string, models::Player, std::less<>>;

  // A record made ready to be put, outside the lock.
  class Prepared {
   private:
    friend class PlayerTable;
    bool uuid_ = false;  // the ID is a UUID's text, whose bytes entry_.id holds
    Entry entry_;
    Others::node_type other_;  // the whole record, for any but a new player under a UUID
  };
  static Prepared prepare(const models::Player& player);
  // A new player under the text of `id`: named newPlayerName, no cards.
  static Prepared prepareNew(const models::IdBytes& id, const std::shared_ptr<websocket::Connection>& connection);

  // What operations took out; to be destroyed once the lock is released.
  struct Leftovers {
    Entry entry;
    Others::node_type other;
    Storage storage;
    Storage drained;
  };

  // Each returns the capacity of the storage the table wants next, or 0.
  // The caller given one makes Storage(capacity) outside the lock and hands
  // it to install(), or calls abandonResize() if it cannot be made; until
  // then no other caller is asked.
  std::size_t put(Prepared&& player, Leftovers& leftovers);
  std::size_t remove(const models::IdBytes& id, Leftovers& leftovers);
  // For an ID that is not a UUID's canonical text (idBytes() gives none).
  std::size_t removeOther(std::string_view id, Leftovers& leftovers);

  // Whether entries are to move over to `storage` now: then migrate() is
  // called, a hold of the lock each time, until it returns true.
  bool install(Storage&& storage, Leftovers& leftovers);
  bool migrate(Leftovers& leftovers);
  void abandonResize();

  // Reading back, for tests and diagnostics.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t count(std::string_view id) const;
  std::optional<models::Player> find(std::string_view id) const;
  // The record under `id`; throws std::out_of_range when there is none.
  models::Player at(std::string_view id) const;
  std::vector<models::Player> records() const;
  // Entries of storage held, the old storage's included while the entries
  // move over.
  std::size_t capacity() const { return current_.capacity + draining_.capacity; }
  // The slot where the search for `id` starts in storage of `capacity`;
  // for tests that need IDs to meet.
  static std::size_t slotOf(const models::IdBytes& id, std::size_t capacity);

 private:
  const Entry* findEntry(const models::IdBytes& id) const;
  bool eraseEntry(const models::IdBytes& id, Leftovers& leftovers);
  void eraseOther(const models::IdBytes& id, Leftovers& leftovers);
  void rebuild(std::size_t players, Leftovers& leftovers);
  std::size_t wanted();

  Storage current_;
  // The storage the entries are moving out of while `moving_`, scanned
  // from slot `cursor_` on.
  Storage draining_;
  std::size_t cursor_ = 0;
  bool moving_ = false;
  bool resizeAsked_ = false;
  Others others_;
};

// Two entries to a cache line.
static_assert(sizeof(PlayerTable::Entry) == 32, "a new player's entry is meant to take 32 bytes");

}  // namespace cardtable
