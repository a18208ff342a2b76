// Tests of the registry: its empty start, the order of games, replacing and
// removing players, and its counts under concurrent filing and dropping;
// of the game list and its storage; of a filed game's record read back,
// whatever it holds; and of the games gameInitHandler files.
#include "main/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/budget.hpp"
#include "main/filed_game.hpp"
#include "main/game_init.hpp"
#include "main/game_list.hpp"
#include "net/io.hpp"
#include "net/turn.hpp"

namespace {

using cardtable::FiledGame;
using cardtable::fileGame;
using cardtable::filePlayer;
using cardtable::gameCount;
using cardtable::GameList;
using cardtable::playerCount;
using cardtable::playerLogoutHandler;
using cardtable::registry;
using cardtable::models::Card;
using cardtable::models::Game;
using cardtable::models::Player;

// The registry lives for the whole process, so each test uses keys of its
// own and compares counts with those it found on entry.

Player player(std::string id, std::string name = "Test Player") {
  Player p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  return p;
}

Game game(std::string id) {
  Game g;
  g.ID = std::move(id);
  g.MaxPlayers = 4;
  g.DirectionClockwise = true;
  return g;
}

TEST(Registry, IsEmptyInAFreshProcess) {
  // The death-test child re-runs this binary with only this test, so it sees
  // the registry as the process starts, whatever ran here before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& r = registry();
        bool empty = r.games.empty() && r.players.empty() && gameCount() == 0 && playerCount() == 0;
        std::_Exit(empty ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Registry, GamesStandInOrderOfCreation) {
  const std::size_t before = gameCount();
  fileGame(game("order-first"));
  fileGame(game("order-second"));
  fileGame(game("order-third"));
  ASSERT_EQ(gameCount(), before + 3);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  const std::vector<Game> games = r.games.inOrder();
  ASSERT_EQ(games.size(), before + 3);
  EXPECT_EQ(games[before].ID, "order-first");
  EXPECT_EQ(games[before + 1].ID, "order-second");
  EXPECT_EQ(games[before + 2].ID, "order-third");
  EXPECT_EQ(games[before].MaxPlayers, 4);
  EXPECT_TRUE(games[before].DirectionClockwise);
  // The walk starts at the latest.
  EXPECT_EQ(r.games.begin()->id(), "order-third");
}

// A record with something in every list: players and cards of its own,
// to be told from copies, and the integers at their extremes.
Game fullGame(std::string id) {
  Game g;
  g.ID = std::move(id);
  g.MaxPlayers = std::numeric_limits<std::int64_t>::min();
  g.Players = {std::make_shared<Player>(player("in-game-1")), std::make_shared<Player>(player("in-game-2"))};
  g.DirectionClockwise = true;
  g.CurrentPlayerIndex = std::numeric_limits<std::int64_t>::max();
  g.DrawingStack.Cards = {std::make_shared<Card>(Card{"red", "7"}), std::make_shared<Card>(Card{"blue", "skip"})};
  g.PlayingStack.Cards = {std::make_shared<Card>(Card{"green", "0"})};
  g.AvailableCards = {Card{"yellow", "1"}, Card{"black", "wild"}, Card{"", ""}};
  return g;
}

// Field by field, in the record's order: the players and the stacks' cards
// the very same, the available cards equal.
void expectSameGame(const Game& got, const Game& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.MaxPlayers, want.MaxPlayers);
  EXPECT_TRUE(got.Players == want.Players) << got.Players.size() << " players";
  EXPECT_EQ(got.DirectionClockwise, want.DirectionClockwise);
  EXPECT_EQ(got.CurrentPlayerIndex, want.CurrentPlayerIndex);
  EXPECT_TRUE(got.DrawingStack.Cards == want.DrawingStack.Cards) << got.DrawingStack.Cards.size() << " cards";
  EXPECT_TRUE(got.PlayingStack.Cards == want.PlayingStack.Cards) << got.PlayingStack.Cards.size() << " cards";
  ASSERT_EQ(got.AvailableCards.size(), want.AvailableCards.size());
  for (std::size_t i = 0; i < want.AvailableCards.size(); ++i) {
    EXPECT_EQ(got.AvailableCards[i].Color, want.AvailableCards[i].Color) << "card " << i;
    EXPECT_EQ(got.AvailableCards[i].Value, want.AvailableCards[i].Value) << "card " << i;
  }
}

// Every record reads back as it was filed. One that could be a new game (a
// UUID's text for its ID, nothing in its lists) is kept in the entry itself
// and takes no heap block; any other is kept whole, out of line: an ID
// that is not in the very form a UUID's bytes give back, or a single list
// with something in it, is enough.
TEST(FiledGame, ReadsBackEveryRecordAsFiled) {
  const std::string uuidText = "123e4567-e89b-42d3-a456-426614174000";
  const auto with = [](Game g, auto change) {
    change(g);
    return g;
  };
  const struct {
    const char* name;
    Game game;
    bool inLine;
  } cases[] = {
      {"a new game", game(uuidText), true},
      {"the integers' extremes, counter-clockwise",
       with(game("00000000-0000-0000-0000-000000000000"),
            [](Game& g) {
              g.MaxPlayers = std::numeric_limits<std::int64_t>::max();
              g.DirectionClockwise = false;
              g.CurrentPlayerIndex = std::numeric_limits<std::int64_t>::min();
            }),
       true},
      {"lists put in and emptied again",
       with(game("ffffffff-ffff-ffff-ffff-ffffffffffff"),
            [](Game& g) {
              g.Players.push_back(nullptr);
              g.Players.pop_back();
              g.AvailableCards.push_back(Card{"red", "7"});
              g.AvailableCards.pop_back();
            }),
       true},
      {"a UUID in upper case", game("123E4567-E89B-42D3-A456-426614174000"), false},
      {"a UUID's digits without hyphens", game("123e4567e89b42d3a456426614174000"), false},
      {"36 characters, not a UUID", game("123e4567_e89b_42d3_a456_426614174000"), false},
      {"an empty ID", game(""), false},
      {"a short ID", game("order-first"), false},
      {"a player in the game", with(game(uuidText), [](Game& g) { g.Players = fullGame("").Players; }), false},
      {"a card to draw", with(game(uuidText), [](Game& g) { g.DrawingStack = fullGame("").DrawingStack; }), false},
      {"a card played", with(game(uuidText), [](Game& g) { g.PlayingStack = fullGame("").PlayingStack; }), false},
      {"a card available", with(game(uuidText), [](Game& g) { g.AvailableCards = fullGame("").AvailableCards; }),
       false},
      {"something in every list", fullGame(uuidText), false},
      {"something in every list and not a UUID", fullGame("not-a-uuid"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Game filedCopy = c.game;  // the same players and cards
    const std::uint64_t before = cardtable::budget::allocationsOnThisThread();
    const FiledGame filed(std::move(filedCopy));
    if (c.inLine) {
      EXPECT_EQ(cardtable::budget::allocationsOnThisThread() - before, 0u);
    }
    expectSameGame(filed.record(), c.game);
    EXPECT_EQ(filed.id(), c.game.ID);
  }
}

// The game gameInitHandler answers on: one end of a loopback connection,
// whose frames are gathered in the thread's output.
class GameInit : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.connect(acceptor_.local_endpoint());
    const int fd = acceptor_.accept().release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    cardtable::net::Socket socket(context_);
    socket.adoptAccepted(fd);
    connection_ = std::make_unique<cardtable::websocket::Connection>(std::move(socket));
  }

  // Asks for a game; `id` is the one its reply names, once the reply is
  // found to be one text frame of the right form.
  void initGame(std::string& id) {
    const std::size_t queued = cardtable::net::Turn::current().output().bytes().size();
    cardtable::gameInitHandler(*connection_, cardtable::models::Value());
    const std::string frame = cardtable::net::Turn::current().output().bytes().substr(queued);
    constexpr std::string_view head = R"({"type":"game.init.result","data":{"gameID":")";
    constexpr std::string_view tail = "\"}}\n";
    ASSERT_EQ(frame.size(), 2 + head.size() + 36 + tail.size());
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<std::size_t>(frame[1]), frame.size() - 2);
    EXPECT_EQ(frame.substr(2, head.size()), head);
    EXPECT_EQ(frame.substr(2 + head.size() + 36), tail);
    id = frame.substr(2 + head.size(), 36);
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket peer_{context_};
  std::unique_ptr<cardtable::websocket::Connection> connection_;
};

// game.init files a fresh game, kept as it is made: four seats, clockwise
// play, the first player to move, nothing dealt; under the ID that its
// reply carries, a new one each time. A record filed in between, with
// everything in it, stands between the two as it was filed.
TEST_F(GameInit, FilesFreshGamesUnderTheIdsOfTheirRepliesInOrder) {
  const std::size_t before = gameCount();
  std::string first;
  ASSERT_NO_FATAL_FAILURE(initGame(first));
  const Game between = fullGame("between-two-inits");
  fileGame(Game(between));
  std::string second;
  ASSERT_NO_FATAL_FAILURE(initGame(second));
  ASSERT_EQ(gameCount(), before + 3);
  EXPECT_NE(first, second);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  const std::vector<Game> games = r.games.inOrder();
  ASSERT_EQ(games.size(), before + 3);
  Game fresh;
  fresh.MaxPlayers = 4;
  fresh.DirectionClockwise = true;
  fresh.CurrentPlayerIndex = 0;
  fresh.ID = first;
  expectSameGame(games[before], fresh);
  expectSameGame(games[before + 1], between);
  fresh.ID = second;
  expectSameGame(games[before + 2], fresh);
  EXPECT_EQ(r.games.begin()->id(), second);
}

TEST(Registry, FilingUnderAPresentKeyKeepsOneEntryWithTheNewerRecord) {
  const std::size_t before = playerCount();
  filePlayer(player("replace-key", "older"));
  filePlayer(player("replace-key", "newer"));
  EXPECT_EQ(playerCount(), before + 1);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  EXPECT_EQ(r.players.count("replace-key"), 1u);
  EXPECT_EQ(r.players.at("replace-key").Name, "newer");
  EXPECT_EQ(r.players.at("replace-key").ID, "replace-key");
}

TEST(Registry, TheTableHoldsItsOwnCopy) {
  Player p = player("copy-key", "as filed");
  filePlayer(p);
  p.Name = "changed afterwards";

  auto& r = registry();
  std::lock_guard guard(r.lock);
  EXPECT_EQ(r.players.at("copy-key").Name, "as filed");
}

TEST(Registry, LogoutRemovesOnlyItsKeyAndAnAbsentKeyIsNoError) {
  filePlayer(player("logout-stays"));
  filePlayer(player("logout-goes"));
  const std::size_t before = playerCount();

  playerLogoutHandler(player("logout-goes"));
  EXPECT_EQ(playerCount(), before - 1);
  playerLogoutHandler(player("logout-goes"));  // already gone
  playerLogoutHandler(player("logout-never-filed"));
  EXPECT_EQ(playerCount(), before - 1);

  // The key alone decides: a record with other fields still removes its entry.
  playerLogoutHandler(player("logout-stays", "someone else"));
  EXPECT_EQ(playerCount(), before - 2);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  EXPECT_EQ(r.players.count("logout-goes"), 0u);
  EXPECT_EQ(r.players.count("logout-stays"), 0u);
}

TEST(Registry, ConcurrentFilingAndDroppingLeavesTheExpectedCounts) {
  constexpr int threads = 8;
  constexpr int playersEach = 2000;
  constexpr int gamesEach = 500;
  const std::size_t playersBefore = playerCount();
  const std::size_t gamesBefore = gameCount();

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      const std::string prefix = "many-" + std::to_string(t) + "-";
      for (int i = 0; i < playersEach; ++i) {
        filePlayer(player(prefix + std::to_string(i)));
        filePlayer(player("many-shared"));  // one key put by every thread
        if (i % 4 == 0) fileGame(game(prefix + "game-" + std::to_string(i / 4)));
        // Drop every odd player, some at once and some later.
        if (i % 2 == 1) playerLogoutHandler(player(prefix + std::to_string(i)));
        if (i >= 9 && i % 2 == 1) playerLogoutHandler(player(prefix + std::to_string(i - 9)));
      }
    });
  }
  for (std::thread& w : workers) w.join();

  // Per thread: the odd ones are gone at once, and "i - 9" drops the even
  // ones up to playersEach - 10; the last four evens stay.
  EXPECT_EQ(playerCount(), playersBefore + threads * 4 + 1);
  EXPECT_EQ(gameCount(), gamesBefore + threads * gamesEach);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  EXPECT_EQ(r.players.count("many-shared"), 1u);
  for (int t = 0; t < threads; ++t) {
    const std::string prefix = "many-" + std::to_string(t) + "-";
    for (int i = playersEach - 10; i < playersEach; ++i) {
      const bool stays = i % 2 == 0 && i > playersEach - 10;
      EXPECT_EQ(r.players.count(prefix + std::to_string(i)), stays ? 1u : 0u) << prefix << i;
    }
  }
  // Each thread's games keep their relative order.
  std::vector<int> nextGame(threads, 0);
  const std::vector<Game> games = r.games.inOrder();
  for (std::size_t k = gamesBefore; k < games.size(); ++k) {
    const std::string_view id = games[k].ID;
    ASSERT_TRUE(id.starts_with("many-")) << id;
    int t = id[5] - '0';
    EXPECT_EQ(id, "many-" + std::to_string(t) + "-game-" + std::to_string(nextGame[t]));
    ++nextGame[t];
  }
}

// A worker's thread files the games of a turn together at the turn's end:
// in order, in one hold of the lock (it waits for a holder, never for each
// game), before the lines logged meanwhile are written and before anything
// waiting for them goes on; the next turn's games wait for its end.
TEST(Registry, OnAWorkerTheGamesOfATurnAreFiledTogetherAtItsEnd) {
  asio::io_context loop(1);
  cardtable::net::Turn& turn = cardtable::net::Turn::current();
  turn.attach(loop);
  auto& r = registry();
  const std::size_t before = gameCount();

  fileGame(game("turn-first"));
  fileGame(game("turn-second"));
  EXPECT_EQ(gameCount(), before) << "filed before the turn's end";
  EXPECT_FALSE(cardtable::net::logWritten().await_ready()) << "what waits for the log would go on before the games";

  r.lock.lock();  // held as another thread would hold it
  std::thread holder([&r] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.lock.unlock();
  });
  EXPECT_EQ(loop.poll(), 1U) << "the turn's end is posted once";
  holder.join();
  EXPECT_TRUE(cardtable::net::logWritten().await_ready());
  EXPECT_EQ(gameCount(), before + 2);

  fileGame(game("turn-third"));
  EXPECT_EQ(gameCount(), before + 2) << "the next turn's game went in before its end";
  loop.restart();
  EXPECT_EQ(loop.poll(), 1U);
  turn.detach();
  std::lock_guard guard(r.lock);
  const std::vector<Game> games = r.games.inOrder();
  ASSERT_EQ(games.size(), before + 3);
  EXPECT_EQ(games[before].ID, "turn-first");
  EXPECT_EQ(games[before + 1].ID, "turn-second");
  EXPECT_EQ(games[before + 2].ID, "turn-third");
}

// Any other thread waits for the lock and has filed the game on return.
TEST(Registry, OffAnEventLoopAGameWaitsForTheLock) {
  auto& r = registry();
  const std::size_t before = gameCount();
  std::atomic<bool> returned{false};
  r.lock.lock();
  std::thread filer([&] {
    fileGame(game("waited"));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "returned while the lock was held";
  EXPECT_EQ(r.games.size(), before);
  r.lock.unlock();
  filer.join();
  EXPECT_EQ(gameCount(), before + 1);
}

// Enough games from several threads at once that each thread's storage
// fills a block and starts another while others are filing: none is lost
// and each thread's stand in its order. Filed by plain threads, which wait
// for the lock, and by threads standing in for workers, which set games
// aside and end a turn every few dozen.
class ConcurrentFiling : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentFiling, AcrossBlocksLosesNoGame) {
  const bool eventLoops = GetParam();
  constexpr int threads = 8;
  const std::size_t each = GameList::blockEntries + 100;
  const std::size_t before = gameCount();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, each, eventLoops] {
      asio::io_context loop(1);
      const auto work = asio::make_work_guard(loop);  // poll() never finds it out of work
      cardtable::net::Turn& turn = cardtable::net::Turn::current();
      if (eventLoops) turn.attach(loop);
      for (std::size_t i = 0; i < each; ++i) {
        Game g = game("blocks-" + std::to_string(t));
        g.CurrentPlayerIndex = static_cast<std::int64_t>(i);
        fileGame(std::move(g));
        if (eventLoops && i % 37 == 36) loop.poll();
      }
      if (eventLoops) turn.detach();
    });
  }
  for (std::thread& w : workers) w.join();
  ASSERT_EQ(gameCount(), before + threads * each);

  auto& r = registry();
  std::lock_guard guard(r.lock);
  std::vector<std::int64_t> next(threads, 0);
  std::size_t k = 0;
  for (const Game& g : r.games.inOrder()) {
    if (k++ < before) continue;
    const std::string_view id = g.ID;
    ASSERT_TRUE(id.starts_with("blocks-")) << id;
    const int t = id[7] - '0';
    ASSERT_EQ(g.CurrentPlayerIndex, next[t]) << id;
    ++next[t];
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], static_cast<std::int64_t>(each));
}

INSTANTIATE_TEST_SUITE_P(Registry, ConcurrentFiling, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnEventLoops" : "OnPlainThreads"; });

// Lists of their own, filled by one thread past the end of its blocks: the
// walk goes from the latest back, inOrder() from the first, and each game's
// lists are freed with the list (the leak checker's builds see it). A list
// made after another has gone starts storage of its own in the same thread.
TEST(GameListStorage, GamesCrossBlocksInOrderAndALaterListHasItsOwnStorage) {
  const std::size_t total = 2 * GameList::blockEntries + 3;
  for (int round = 0; round < 2; ++round) {
    GameList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_TRUE(list.inOrder().empty());
    for (std::size_t i = 0; i < total; ++i) {
      Game g = game("block-" + std::to_string(i));
      g.CurrentPlayerIndex = static_cast<std::int64_t>(i);
      if (i % 1000 == 0) g.Players.push_back(std::make_shared<Player>(player("in-game-" + std::to_string(i))));
      list.append(list.place(std::move(g)));
    }
    ASSERT_EQ(list.size(), total);

    const std::vector<Game> games = list.inOrder();
    ASSERT_EQ(games.size(), total);
    for (std::size_t i :
         {std::size_t{0}, GameList::blockEntries - 1, GameList::blockEntries, 2 * GameList::blockEntries, total - 1}) {
      EXPECT_EQ(games[i].ID, "block-" + std::to_string(i));
      EXPECT_EQ(games[i].CurrentPlayerIndex, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(games[1000].Players.size(), 1u);
    std::size_t walked = 0;
    for (const FiledGame& filed : list) {
      const Game g = filed.record();
      if (g.CurrentPlayerIndex != static_cast<std::int64_t>(total - 1 - walked)) {
        ADD_FAILURE() << "game " << g.ID << " walked at " << walked;
        break;
      }
      ++walked;
    }
    EXPECT_EQ(walked, total);
  }
}

}  // namespace
