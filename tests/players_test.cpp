// Tests of the registry's players: records filed, replaced and dropped
// under IDs of every form and read back as they were filed; the table
// growing and shrinking across thousands of players, its storage handed in
// at once or late; the count under threads filing and dropping at once;
// and the player a connection's read loop files and drops.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "main/player_table.hpp"
#include "main/read_loop.hpp"
#include "main/registry.hpp"
#include "memory_transport.hpp"
#include "models/id_bytes.hpp"
#include "net/io.hpp"

namespace cardtable {
namespace {

using models::Card;
using models::IdBytes;
using models::Player;
using Connection = websocket::Connection;

// A stand-in for a connection, told from others by its owner alone.
std::shared_ptr<Connection> standIn() { return std::shared_ptr<Connection>(std::make_shared<int>(0), nullptr); }

bool refersTo(const std::weak_ptr<Connection>& reference, const std::weak_ptr<Connection>& connection) {
  return !reference.owner_before(connection) && !connection.owner_before(reference);
}

Player record(std::string_view id, std::string_view name = newPlayerName,
              const std::shared_ptr<Connection>& connection = nullptr, models::List<std::shared_ptr<Card>> hand = {}) {
  Player p;
  p.ID = id;
  p.Name = name;
  p.Connection = connection;
  p.Hand = std::move(hand);
  return p;
}

// Field by field: the same connection and the very same cards.
void expectSame(const Player& got, const Player& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_TRUE(refersTo(got.Connection, want.Connection)) << "another connection";
  EXPECT_TRUE(got.Hand == want.Hand) << got.Hand.size() << " cards";
}

std::string textOf(const IdBytes& id) { return std::string(models::idText(id).view()); }

IdBytes bytesOf(std::string_view uuid) {
  const std::optional<IdBytes> bytes = models::idBytes(uuid);
  EXPECT_TRUE(bytes.has_value()) << uuid;
  return bytes.value_or(IdBytes{});
}

// One registry operation, as callers make them: a record filed or dropped
// by its ID's text, or a new player filed or dropped by its ID's bytes as
// the read loop does (the player's ID and connection give those).
struct Step {
  enum Kind { File, Drop, FileNew, DropBytes } kind;
  Player player;
};

void run(const Step& step) {
  switch (step.kind) {
    case Step::File: filePlayer(step.player); break;
    case Step::Drop: playerLogoutHandler(step.player); break;
    case Step::FileNew: fileNewPlayer(bytesOf(step.player.ID), step.player.Connection.lock()); break;
    case Step::DropBytes: playerLogoutHandler(bytesOf(step.player.ID)); break;
  }
}

// IDs alike in all but their form: a UUID, the same in upper case and
// without hyphens, and two that are no UUID at all.
const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
const std::string upper = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
const std::string bare = "0f1e2d3c4b5a49788695a4b3c2d1e0f0";
const std::string shortId = "player-one";
const std::string emptyId;
const std::vector<std::string> allIds = {uuid, upper, bare, shortId, emptyId};

// Each case runs its steps on the registry and finds the records it lists
// under their IDs, and no other under any of the IDs above; then drops
// them all again.
TEST(Players, FiledReplacedAndDroppedUnderEveryFormOfId) {
  const auto a = standIn();
  const auto b = standIn();
  const auto c = standIn();
  const auto card = std::make_shared<Card>(Card{"red", "7"});
  const auto other = std::make_shared<Card>(Card{"blue", "skip"});
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Player> filed;
  } cases[] = {
      {"a new player", {{Step::File, record(uuid, newPlayerName, a)}}, {record(uuid, newPlayerName, a)}},
      {"the newer of two new players",
       {{Step::File, record(uuid, newPlayerName, a)}, {Step::File, record(uuid, newPlayerName, b)}},
       {record(uuid, newPlayerName, b)}},
      {"a named player after a new one",
       {{Step::File, record(uuid, newPlayerName, a)}, {Step::File, record(uuid, "Ada", b)}},
       {record(uuid, "Ada", b)}},
      {"a new player after one with cards",
       {{Step::File, record(uuid, "Ada", a, {card})}, {Step::File, record(uuid, newPlayerName, b)}},
       {record(uuid, newPlayerName, b)}},
      {"a name and cards, kept as filed",
       {{Step::File, record(uuid, "Ada", a, {card, other})}},
       {record(uuid, "Ada", a, {card, other})}},
      {"the usual name with cards",
       {{Step::File, record(uuid, newPlayerName, a, {card})}},
       {record(uuid, newPlayerName, a, {card})}},
      {"upper case and no hyphens are other IDs",
       {{Step::File, record(uuid, newPlayerName, a)},
        {Step::File, record(upper, newPlayerName, b)},
        {Step::File, record(bare, "Bo", c)}},
       {record(uuid, newPlayerName, a), record(upper, newPlayerName, b), record(bare, "Bo", c)}},
      {"the UUID dropped, its upper case stays",
       {{Step::File, record(uuid)}, {Step::File, record(upper, newPlayerName, b)}, {Step::Drop, record(uuid)}},
       {record(upper, newPlayerName, b)}},
      {"the upper case dropped, the UUID stays",
       {{Step::File, record(uuid, newPlayerName, a)}, {Step::File, record(upper)}, {Step::Drop, record(upper)}},
       {record(uuid, newPlayerName, a)}},
      {"absent IDs dropped",
       {{Step::File, record(upper, "Cy", a)},
        {Step::Drop, record(uuid)},
        {Step::Drop, record(bare)},
        {Step::DropBytes, record(uuid)},
        {Step::Drop, record(shortId)}},
       {record(upper, "Cy", a)}},
      {"dropped twice", {{Step::File, record(uuid)}, {Step::Drop, record(uuid)}, {Step::Drop, record(uuid)}}, {}},
      {"short and empty IDs",
       {{Step::File, record(shortId, newPlayerName, a)},
        {Step::File, record(emptyId, "Bo", b)},
        {Step::File, record(shortId, "Cy", c)}},
       {record(shortId, "Cy", c), record(emptyId, "Bo", b)}},
      {"dropped by a record with other fields",
       {{Step::File, record(uuid, "Ada", a, {card})}, {Step::Drop, record(uuid, newPlayerName, b)}},
       {}},
      {"filed by bytes, dropped by text",
       {{Step::FileNew, record(uuid, newPlayerName, a)}, {Step::Drop, record(uuid)}},
       {}},
      {"filed by bytes, replaced by text",
       {{Step::FileNew, record(uuid, newPlayerName, a)}, {Step::File, record(uuid, "Ada", b, {card})}},
       {record(uuid, "Ada", b, {card})}},
      {"a named player replaced by bytes",
       {{Step::File, record(uuid, "Ada", a)}, {Step::FileNew, record(uuid, newPlayerName, b)}},
       {record(uuid, newPlayerName, b)}},
      {"a named player dropped by bytes",
       {{Step::File, record(uuid, "Ada", a, {card})}, {Step::DropBytes, record(uuid)}},
       {}},
  };
  auto& r = registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = playerCount();
    for (const Step& step : c.steps) run(step);
    EXPECT_EQ(playerCount(), before + c.filed.size());
    {
      std::lock_guard guard(r.lock);
      for (const std::string& id : allIds) {
        SCOPED_TRACE("ID \"" + id + "\"");
        const std::optional<Player> got = r.players.find(id);
        const Player* want = nullptr;
        for (const Player& p : c.filed)
          if (p.ID == id) want = &p;
        ASSERT_EQ(got.has_value(), want != nullptr);
        if (want != nullptr) expectSame(*got, *want);
      }
    }
    for (const std::string& id : allIds) playerLogoutHandler(record(id));
    EXPECT_EQ(playerCount(), before);
  }
}

// A table driven as the registry drives it, but with the storage it asks
// for handed in `late` operations after it asks (0: at once), and its
// entries then moved over one hold of the lock every `movedEvery`
// operations (0: all at once); so that operations meet the table in every
// state, and the new storage may fill before the entries are all in.
class DrivenTable {
 public:
  DrivenTable(int late, int movedEvery) : late_(late), movedEvery_(movedEvery) {}

  void file(const Player& player) {
    PlayerTable::Leftovers leftovers;
    after(table.put(PlayerTable::prepare(player), leftovers));
  }
  void drop(std::string_view id) {
    PlayerTable::Leftovers leftovers;
    const std::optional<IdBytes> bytes = models::idBytes(id);
    after(bytes ? table.remove(*bytes, leftovers) : table.removeOther(id, leftovers));
  }

  // Whatever is asked for handed in and every entry moved, until the table
  // asks for nothing more.
  void settle() {
    while (asked_ != 0 || moving_) {
      if (asked_ != 0) handIn();
      while (moving_) migrate();
      drop("never filed");  // an operation, for the table to ask again
    }
  }

  PlayerTable table;

 private:
  void after(std::size_t wanted) {
    if (moving_ && movedEvery_ != 0 && ++sinceMoved_ >= movedEvery_) {
      sinceMoved_ = 0;
      migrate();
    }
    if (asked_ != 0 && --untilHandedIn_ <= 0) handIn();
    if (wanted != 0) {
      asked_ = wanted;
      untilHandedIn_ = late_;
      if (late_ == 0) handIn();
    }
  }

  void handIn() {
    PlayerTable::Leftovers leftovers;
    moving_ = table.install(PlayerTable::Storage(asked_), leftovers);
    asked_ = 0;
    while (moving_ && movedEvery_ == 0) migrate();
  }

  void migrate() {
    PlayerTable::Leftovers leftovers;
    moving_ = !table.migrate(leftovers);
  }

  int late_;
  int movedEvery_;
  std::size_t asked_ = 0;
  int untilHandedIn_ = 0;
  bool moving_ = false;
  int sinceMoved_ = 0;
};

// A DrivenTable beside a plain map of what it is to hold.
class ModelledTable {
 public:
  ModelledTable(int late, int movedEvery) : driven(late, movedEvery) {}

  void file(const Player& player) {
    driven.file(player);
    model[std::string(player.ID.view())] = player;
  }
  void drop(const std::string& id) {
    driven.drop(id);
    model.erase(id);
  }
  // Every record of the map found in the table as it was filed, and each
  // of `ids` counted there as in the map.
  void check(const char* when, const std::vector<std::string>& ids = {}) const {
    SCOPED_TRACE(when);
    ASSERT_EQ(driven.table.size(), model.size());
    for (const auto& [id, want] : model) {
      const std::optional<Player> got = driven.table.find(id);
      ASSERT_TRUE(got.has_value()) << id;
      expectSame(*got, want);
    }
    for (const std::string& id : ids) EXPECT_EQ(driven.table.count(id), model.count(id)) << id;
  }

  DrivenTable driven;
  std::map<std::string, Player> model;
};

// Random operations on a table and on a plain map beside it: 30,000
// players filed while a few are dropped, most of them dropped again, as
// many filed once more, and all dropped; most new players under UUIDs, and
// some named, holding cards or under other IDs; IDs filed again and IDs
// never filed dropped. Every record reads back as the map has it, and the
// storage comes back as the players go.
class PlayerTableGrowth : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PlayerTableGrowth, KeepsEveryRecordAcrossGrowthAndShrinking) {
  const auto [late, movedEvery] = GetParam();
  ModelledTable t(late, movedEvery);
  std::vector<std::string> ids;  // every ID ever filed
  std::mt19937_64 random(7);
  const auto connection = standIn();
  const auto card = std::make_shared<Card>(Card{"green", "0"});

  const auto newId = [&] {
    IdBytes bytes;
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string id = textOf(bytes);
    switch (random() % 40) {
      case 0:
        for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        break;
      case 1: id = "p" + std::to_string(random() % 100000); break;
      default: break;
    }
    return id;
  };
  const auto file = [&](const std::string& id) {
    Player p = record(id, newPlayerName, connection);
    if (random() % 30 == 0) p.Name = "Named " + id.substr(0, 4);
    if (random() % 50 == 0) p.Hand = {card};
    t.file(p);
    ids.push_back(id);
  };
  const auto anyFiled = [&] { return ids[random() % ids.size()]; };

  for (int i = 0; i < 30000; ++i) {
    file(random() % 8 == 0 && !ids.empty() ? anyFiled() : newId());  // some filed again
    if (random() % 10 == 0) t.drop(anyFiled());
    if (random() % 20 == 0) t.drop(newId());  // never filed
    if (i % 5000 == 4999) t.check("growing");
  }
  t.check("grown");
  t.driven.settle();
  EXPECT_LE(t.driven.table.capacity(), 2 * t.model.size()) << t.model.size() << " players";

  std::vector<std::string> leaving;
  for (const auto& [id, p] : t.model) leaving.push_back(id);
  std::shuffle(leaving.begin(), leaving.end(), random);
  leaving.resize(leaving.size() - 10);
  for (const std::string& id : leaving) {
    t.drop(id);
    if (t.model.size() % 3000 == 0) t.check("shrinking");
  }
  t.check("shrunk");
  t.driven.settle();
  EXPECT_LE(t.driven.table.capacity(), 64u) << "storage left for " << t.model.size() << " players";

  for (int i = 0; i < 10000; ++i) file(newId());
  t.check("grown again");
  while (!t.model.empty()) t.drop(t.model.begin()->first);
  t.check("emptied");
  t.driven.settle();
  EXPECT_LE(t.driven.table.capacity(), 64u);
}

constexpr int never = 1000000;
INSTANTIATE_TEST_SUITE_P(Players, PlayerTableGrowth,
                         ::testing::Values(std::pair(0, 0), std::pair(0, 1), std::pair(40, 1), std::pair(40, 50),
                                           std::pair(never, 1)),
                         [](const auto& info) {
                           const int late = info.param.first;
                           const int every = info.param.second;
                           return std::string(late == 0       ? "StorageAtOnce"
                                              : late == never ? "StorageNever"
                                                              : "StorageLate") +
                                  (every == 0   ? "MovedAtOnce"
                                   : every == 1 ? "MovedAHoldAnOperation"
                                                : "MovedAHoldEvery" + std::to_string(every));
                         });

// Hundreds of IDs whose searches all start at the first slot, while the
// table is small enough: they stand in one run of slots, most of them more
// slots from their start than the byte beside each entry counts. Each one
// is found, replaced and dropped in any order, and they move to storage of
// other sizes and back, among other players.
TEST(Players, IdsThatMeetInOneSlotArePastTheirDistanceByteAndStillFound) {
  constexpr std::size_t meeting = 400;
  constexpr std::size_t upTo = 4096;  // slot 0 of every storage up to this size
  std::mt19937_64 random(11);
  const auto randomId = [&random] {
    IdBytes id;
    for (std::uint8_t& b : id) b = static_cast<std::uint8_t>(random());
    return id;
  };
  std::vector<std::string> ids;
  while (ids.size() < meeting) {
    const IdBytes id = randomId();
    if (PlayerTable::slotOf(id, upTo) == 0) ids.push_back(textOf(id));
  }
  ModelledTable t(0, 1);
  const auto connection = standIn();
  const auto file = [&](const std::string& id, std::string_view name) { t.file(record(id, name, connection)); };
  const auto drop = [&](const std::string& id) { t.drop(id); };
  const auto check = [&](const char* when) { t.check(when, ids); };

  for (const std::string& id : ids) file(id, newPlayerName);
  check("met");
  ASSERT_LE(t.driven.table.capacity(), upTo);
  std::shuffle(ids.begin(), ids.end(), random);
  for (std::size_t i = 0; i < meeting; i += 3) drop(ids[i]);
  for (std::size_t i = 1; i < meeting; i += 3) file(ids[i], newPlayerName);  // filed again
  check("some dropped");
  for (std::size_t i = 0; i < meeting; i += 3) file(ids[i], newPlayerName);
  std::vector<std::string> others;
  for (int i = 0; i < 6000; ++i) file(others.emplace_back(textOf(randomId())), newPlayerName);  // past upTo: they part
  check("grown");
  for (const std::string& id : others) drop(id);
  t.driven.settle();
  check("shrunk back");
  for (const std::string& id : ids) drop(id);
  check("all dropped");
}

// Threads file and drop new players by their IDs' bytes, as read loops do,
// and named ones by their records, while the table grows and shrinks under
// them: the count and the players left come out as filed, and once all are
// dropped the storage has come back.
TEST(Players, ConcurrentFilingAndDroppingAcrossGrowthKeepsTheCount) {
  constexpr int threads = 8;
  constexpr int each = 6000;
  const std::size_t before = playerCount();
  std::vector<std::vector<IdBytes>> kept(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &kept] {
      const auto connection = standIn();
      std::vector<IdBytes> mine;
      for (int i = 0; i < each; ++i) {
        mine.push_back(uuid::newBytes());
        if (i % 16 < 2) {
          filePlayer(record(textOf(mine.back()), "Named", connection));
        } else {
          fileNewPlayer(mine.back(), connection);
        }
        // Every other one dropped, some at once and some later, each way.
        if (i % 2 == 1) playerLogoutHandler(mine[static_cast<std::size_t>(i)]);
        if (i >= 9 && i % 2 == 1) playerLogoutHandler(record(textOf(mine[static_cast<std::size_t>(i - 9)])));
      }
      // The last four even ones stay.
      for (int i = each - 8; i < each; i += 2) kept[t].push_back(mine[static_cast<std::size_t>(i)]);
      // A burst of players that all go again.
      std::vector<IdBytes> burst;
      for (int i = 0; i < each; ++i) fileNewPlayer(burst.emplace_back(uuid::newBytes()), connection);
      for (const IdBytes& id : burst) playerLogoutHandler(id);
    });
  }
  for (std::thread& w : workers) w.join();

  std::set<std::string> expected;
  for (const auto& ids : kept)
    for (const IdBytes& id : ids) expected.insert(textOf(id));
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(threads * 4));
  EXPECT_EQ(playerCount(), before + expected.size());
  std::set<std::string> found;
  for (const Player& p : playerRecords())
    if (expected.contains(std::string(p.ID.view()))) found.insert(std::string(p.ID.view()));
  EXPECT_EQ(found, expected);

  for (const std::string& id : expected) playerLogoutHandler(record(id));
  EXPECT_EQ(playerCount(), before);
  if (before == 0) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    EXPECT_LE(r.players.capacity(), 64u);
  }
}

// A connection's read loop files its player as it starts (under a new
// UUID, named "Test Player", referring to the connection, holding no
// cards) and drops it when reading ends.
TEST(Players, TheReadLoopFilesItsPlayerAndDropsItAtTheEnd) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket peer(context);
  peer.connect(acceptor.local_endpoint());
  const int fd = acceptor.accept().release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  net::Socket socket(context);
  socket.adoptAccepted(fd);
  auto connection = std::make_shared<Connection>(std::move(socket));

  std::set<std::string> earlier;
  for (const Player& p : playerRecords()) earlier.insert(std::string(p.ID.view()));
  readLoop(connection, peer.local_endpoint());
  std::vector<Player> filed;
  for (Player& p : playerRecords())
    if (!earlier.contains(std::string(p.ID.view()))) filed.push_back(std::move(p));
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_TRUE(models::idBytes(filed[0].ID.view()).has_value()) << filed[0].ID;
  EXPECT_EQ(filed[0].Name, newPlayerName);
  EXPECT_EQ(filed[0].Connection.lock(), connection);
  EXPECT_TRUE(filed[0].Hand.empty());
  const std::string id(filed[0].ID.view());
  connection.reset();  // the loop holds its own

  asio::write(peer, asio::buffer(websocket::memory::closeFrame(1001)));
  for (int i = 0; i < 200 &&
                  [&] {
                    auto& r = registry();
                    std::lock_guard guard(r.lock);
                    return r.players.count(id) != 0;
                  }();
       ++i)
    context.run_for(std::chrono::milliseconds(10));
  auto& r = registry();
  std::lock_guard guard(r.lock);
  EXPECT_EQ(r.players.count(id), 0u);
}

}  // namespace
}  // namespace cardtable
