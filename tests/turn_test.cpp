// A worker's turn and the read pacing of its connections: what waits for
// the log goes on only once the turn's lines are written, in order; work set
// aside runs before those lines are written, whenever that is; the turn's
// end is posted once a turn; and the pacing's answers to a connection's
// reads, waits, yields and writes.
#include "net/turn.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "net/pacing.hpp"
#include "net/task.hpp"

namespace {

namespace log = cardtable::log;
namespace net = cardtable::net;

// The messages of the lines written to `fd` so far, without their stamps.
std::vector<std::string> linesIn(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at + 20, end - at - 20));
    at = end + 1;
  }
  return lines;
}

// The calling thread as the worker of an event loop, its log in memory.
class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    log::setDescriptorForTesting(logFile_);
    turn_.attach(loop_);
  }
  ~TurnTest() override {
    turn_.detach();
    log::setDescriptorForTesting(2);
    ::close(logFile_);
  }
  std::vector<std::string> logged() const { return linesIn(logFile_); }
  // What the log held, joined, when it is called.
  std::string loggedNow() const {
    std::string joined;
    for (const std::string& line : logged()) joined += line + ";";
    return joined;
  }

  asio::io_context loop_{1};
  // A worker's loop never runs out of work; so poll() never stops it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  net::Turn& turn_ = net::Turn::current();
  int logFile_ = ::memfd_create("log", 0);
};

// A coroutine that logs `line` (if any), waits for the log and then notes
// what had reached it by then.
net::Detached logThenWait(std::string line, std::vector<std::string>& seen, std::function<std::string()> now) {
  if (!line.empty()) log::print(line);
  co_await net::logWritten();
  seen.push_back(now());
}

class WaitingForTheLog : public TurnTest {
 protected:
  void logThenWait(const std::string& line) {
    ::logThenWait(line, seen, [this] { return loggedNow(); });
  }
  std::vector<std::string> seen;
};

TEST_F(WaitingForTheLog, GoesOnOnlyOnceTheTurnsLinesAreOutAndInOrder) {
  logThenWait("");  // nothing gathered: on at once
  EXPECT_EQ(seen, (std::vector<std::string>{""}));

  logThenWait("a");
  logThenWait("b");
  EXPECT_EQ(seen.size(), 1U) << "went on before its line was written";
  // The lines went out early (past the gathering's threshold, say): a new
  // waiter still goes on only after the earlier ones.
  log::flush();
  logThenWait("");
  EXPECT_EQ(seen.size(), 1U);

  EXPECT_EQ(loop_.poll(), 1U) << "the turn's end is posted once";
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a;b;", "a;b;", "a;b;"}));

  logThenWait("c");  // a new turn, and its end posted anew
  EXPECT_EQ(loop_.poll(), 1U);
  EXPECT_EQ(seen.back(), "a;b;c;");
}

// Work set aside for the turn's end, noting what had reached the log when
// it ran. Plain functions, as the turn takes them.
std::vector<std::string> setAsideSaw;
int setAsideLogFile = -1;
void setAsideTask() { setAsideSaw.push_back(std::to_string(linesIn(setAsideLogFile).size()) + " lines"); }
void otherSetAsideTask() { setAsideSaw.push_back("other"); }

class SetAside : public TurnTest {
 protected:
  SetAside() {
    setAsideSaw.clear();
    setAsideLogFile = logFile_;
  }
  std::string countsNow() const {
    return std::to_string(logged().size()) + " lines, " + std::to_string(setAsideSaw.size()) + " runs";
  }
  void logThenWait(const std::string& line) {
    ::logThenWait(line, seen, [this] { return countsNow(); });
  }
  std::vector<std::string> seen;
};

TEST_F(SetAside, RunsFirstAtTheTurnsEndAndHoldsBackWhatWaitsForTheLog) {
  // Set aside with nothing gathered: the turn's end is posted, and a
  // waiter waits for it as it would for a line.
  ASSERT_TRUE(turn_.setAside(setAsideTask));
  logThenWait("");
  EXPECT_TRUE(seen.empty()) << "went on before the work set aside was done";
  // Lines after it end with the same turn; the same work again is still
  // one, and other work is refused.
  log::print("after");
  EXPECT_TRUE(turn_.setAside(setAsideTask));
  EXPECT_FALSE(turn_.setAside(otherSetAsideTask));

  EXPECT_EQ(loop_.poll(), 1U) << "the turn's end is posted once";
  EXPECT_EQ(setAsideSaw, (std::vector<std::string>{"0 lines"})) << "ran after the lines were written";
  EXPECT_EQ(logged(), (std::vector<std::string>{"after"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 lines, 1 runs"}));
  turn_.beforeSleep();
  EXPECT_EQ(setAsideSaw.size(), 1U) << "ran in a second turn's end";
}

TEST_F(SetAside, RunsBeforeLinesThatGoOutBeforeTheTurnEnds) {
  ASSERT_TRUE(turn_.setAside(otherSetAsideTask));
  const std::string message(1000, 'x');
  for (int i = 0; i < 64; ++i) log::print(message);
  EXPECT_TRUE(setAsideSaw.empty());
  log::print(message);  // 65 lines of 1021 bytes pass the gathering's 64 KiB
  EXPECT_EQ(setAsideSaw, std::vector<std::string>{"other"});
  EXPECT_EQ(logged().size(), 65U);
}

TEST(SetAsideWithoutALoop, IsRefusedAndALogWaitGoesOnAtOnce) {
  net::Turn& turn = net::Turn::current();
  EXPECT_FALSE(turn.setAside(otherSetAsideTask));
  EXPECT_TRUE(net::logWritten().await_ready());
}

// ---------------------------------------------------------------------------
// Read pacing

using Next = net::ReadPacing::Next;
using net::Left;
using net::WaitKind;

enum class Event { ReadMore, ReadNothingLeft, WouldBlock, Waited, Yielded, Wrote, MayHaveInput };

struct PacingCase {
  const char* name;
  bool fresh;
  std::vector<Event> events;
  Next next;
  WaitKind wait;  // the wait next() == Wait calls for
};

void apply(net::ReadPacing& pacing, Event event) {
  const std::error_code none;
  switch (event) {
    case Event::ReadMore: pacing.read(none, Left::More); break;
    case Event::ReadNothingLeft: pacing.read(none, Left::Nothing); break;
    case Event::WouldBlock: pacing.read(asio::error::would_block, Left::Nothing); break;
    case Event::Waited: pacing.waited(); break;
    case Event::Yielded: pacing.yielded(); break;
    case Event::Wrote: pacing.wrote(); break;
    case Event::MayHaveInput: pacing.mayHaveInput(); break;
  }
}

TEST(ReadPacing, AnswersEachSequenceOfReadsWaitsAndWrites) {
  using enum Event;
  const std::vector<PacingCase> cases = {
      {"FreshReadsBeforeItWaits", true, {}, Next::Read, WaitKind::ReadFirst},
      {"FreshFindingNothingWaitsWithoutRearming", true, {WouldBlock}, Next::Wait, WaitKind::ReadFirst},
      {"HandedOverRearmsItsFirstWait", false, {}, Next::Wait, WaitKind::ReadRearmed},
      {"AWaitEndedReads", true, {Waited}, Next::Read, WaitKind::ReadRearmed},
      {"MoreLeftYieldsAfterOneRead", true, {Waited, ReadMore}, Next::Yield, WaitKind::ReadRearmed},
      {"AYieldReadsAgain", true, {Waited, ReadMore, Yielded}, Next::Read, WaitKind::ReadRearmed},
      {"NothingLeftWaitsAndRearmsUntilAWrite", true, {Waited, ReadNothingLeft}, Next::Wait, WaitKind::ReadRearmed},
      {"AWriteAfterNothingLeftSkipsTheRearm", true, {Waited, ReadNothingLeft, Wrote}, Next::Wait, WaitKind::Read},
      {"WouldBlockWaitsWithoutRearming", true, {Waited, ReadMore, Yielded, WouldBlock}, Next::Wait, WaitKind::Read},
      {"InputAssumedAfterASuspensionIsReadNextTurn", false, {MayHaveInput}, Next::Read, WaitKind::ReadRearmed},
      {"InputAssumedInTheTurnOfARead",
       true,
       {Waited, ReadNothingLeft, MayHaveInput},
       Next::Yield,
       WaitKind::ReadRearmed},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    net::ReadPacing pacing = c.fresh ? net::ReadPacing::fresh() : net::ReadPacing::handedOver();
    for (const Event event : c.events) apply(pacing, event);
    EXPECT_EQ(pacing.next(), c.next);
    EXPECT_EQ(pacing.waitKind(), c.wait);
  }
}

}  // namespace
