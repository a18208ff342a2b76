// Tests of the base layer: the log's line form and gathering, whole lines
// under concurrent writers, the command line, and the UUID generator and
// its text form.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/cmdline.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

// ---------------------------------------------------------------------------
// A scripted random source. The test binary's own getrandom takes the place
// of the C library's for the code linked into it; while no script is active
// it passes every call on to the real one. Its getauxval hides the vDSO, so
// that the random bytes come from the system call here (tests/random_test
// covers the vDSO's).

namespace {

struct ScriptedSource {
  int interruptions = 0;       // calls that fail with EINTR first
  std::size_t maxPerCall = 0;  // 0: fill the whole request
  int failWith = 0;            // errno to fail with, once the interruptions are spent
  bool returnNothing = false;  // answer 0 bytes
  std::uint8_t nextByte = 0;   // bytes are handed out as a counting sequence
  int calls = 0;
};

std::atomic<ScriptedSource*> activeSource{nullptr};

using GetrandomFn = ssize_t (*)(void*, size_t, unsigned);

GetrandomFn realGetrandom() {
  static GetrandomFn real = reinterpret_cast<GetrandomFn>(dlsym(RTLD_NEXT, "getrandom"));
  return real;
}

}  // namespace

extern "C" unsigned long getauxval(unsigned long type) {
  using GetauxvalFn = unsigned long (*)(unsigned long);
  static const auto real = reinterpret_cast<GetauxvalFn>(dlsym(RTLD_NEXT, "getauxval"));
  return type == AT_SYSINFO_EHDR ? 0 : real(type);
}

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  ScriptedSource* s = activeSource.load();
  if (s == nullptr) return realGetrandom()(buffer, length, flags);
  ++s->calls;
  if (s->interruptions > 0) {
    --s->interruptions;
    errno = EINTR;
    return -1;
  }
  if (s->failWith != 0) {
    errno = s->failWith;
    return -1;
  }
  if (s->returnNothing) return 0;
  std::size_t n = s->maxPerCall == 0 ? length : std::min(length, s->maxPerCall);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < n; ++i) out[i] = s->nextByte++;
  return static_cast<ssize_t>(n);
}

namespace {

namespace log = cardtable::log;
namespace cmdline = cardtable::cmdline;
namespace uuid = cardtable::uuid;

const std::regex linePattern(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");

// Whether `s` is "YYYY/MM/DD HH:MM:SS " (checked by hand: many lines).
bool isStamp(std::string_view s) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// Splits on line feeds; the text must end with one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Escapes a literal for a POSIX extended regular expression.
std::string ereLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(R"(\^$.|?*+()[]{})", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::string erePrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Sends the log to an in-memory file for the test's life.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = memfd_create("log", 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    log::setDescriptorForTesting(fd);
  }
  void TearDown() override {
    log::stopGathering();
    log::setDescriptorForTesting(STDERR_FILENO);
    if (fd >= 0) close(fd);
  }
  std::string contents() const {
    std::string out;
    char chunk[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(fd, chunk, sizeof chunk, at);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // The messages of all lines, each checked against the line form.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(contents())) {
      if (line.size() < 20 || !isStamp(std::string_view(line).substr(0, 20))) {
        ADD_FAILURE() << "malformed line: " << line;
        continue;
      }
      out.push_back(line.substr(20));
    }
    return out;
  }

  int fd = -1;
};

// ---------------------------------------------------------------------------
// Log: line form

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST_F(LogCapture, StampIsLocalTimeOfEachEntry) {
  // A zone half an hour off UTC shows a stamp taken in UTC or a stale one.
  const char* savedZone = std::getenv("TZ");
  std::optional<std::string> saved;
  if (savedZone != nullptr) saved = savedZone;
  setenv("TZ", "XST-05:30", 1);
  tzset();

  // A fresh thread starts without a cached stamp; its second entry comes
  // after the clock has moved on to the next second.
  std::time_t bounds[2][2] = {};
  std::thread([&] {
    for (auto& entry : bounds) {
      entry[0] = std::time(nullptr);
      log::print("stamped");
      entry[1] = std::time(nullptr);
      while (&entry == &bounds[0] && std::time(nullptr) == entry[1]) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }).join();

  std::vector<std::string> lines = splitLines(contents());
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, linePattern)) << lines[k];
    EXPECT_EQ(m[2], "stamped");
    const std::string stamp = m[1];
    EXPECT_TRUE(stamp == localStamp(bounds[k][0]) || stamp == localStamp(bounds[k][1]))
        << "entry " << k << ": " << stamp << " vs " << localStamp(bounds[k][0]);
  }

  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

struct EntryCase {
  const char* name;
  std::function<void()> emit;
  std::string expected;  // everything after the stamp and its blank
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class LogEntries : public LogCapture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LogEntries, WritesOneWholeEntry) {
  GetParam().emit();
  std::string out = contents();
  ASSERT_GE(out.size(), 20u) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, 19), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << out;
  EXPECT_EQ(out[19], ' ');
  EXPECT_EQ(out.substr(20), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LogEntries,
    ::testing::Values(EntryCase{"Plain", [] { log::print("listening"); }, "listening\n"},
                      EntryCase{"EndsWithLineFeed", [] { log::print("listening\n"); }, "listening\n"},
                      EntryCase{"EndsWithTwoLineFeeds", [] { log::print("a\n\n"); }, "a\n\n"},
                      EntryCase{"InnerLineFeedGetsNoStamp", [] { log::print("a\nb"); }, "a\nb\n"},
                      EntryCase{"Empty", [] { log::print(""); }, "\n"},
                      EntryCase{"PrintedEnvelope", [] { log::print("{game.init <nil>}"); }, "{game.init <nil>}\n"},
                      EntryCase{"PrintfEmptyValue", [] { log::printf("Failed to read message %v", {""}); },
                                "Failed to read message \n"},
                      EntryCase{"PrintfNoValues", [] { log::printf("", {}); }, "\n"},
                      EntryCase{"PrintfLastValueEndsWithLineFeed", [] { log::printf("a %v", {"b\n"}); }, "a b\n"},
                      EntryCase{
                          "PrintfOneValue",
                          [] { log::printf("Failed to read message %v", {"websocket: close 1001 (going away)"}); },
                          "Failed to read message websocket: close 1001 (going away)\n"},
                      EntryCase{"PrintfValuesInTurn",
                                [] {
                                  log::printf("http: Accept error: %v; retrying in %v",
                                              {"accept tcp [::]:8000: accept4: too many open files", "5ms"});
                                },
                                "http: Accept error: accept tcp [::]:8000: accept4: too many open files; "
                                "retrying in 5ms\n"},
                      EntryCase{"PrintfPercentSign",
                                [] {
                                  log::printf("100%% %v%v", {"a", "b"});
                                },
                                "100% ab\n"},
                      EntryCase{"PrintfValueIsNotReinterpreted", [] { log::printf("%v", {"%v %%"}); }, "%v %%\n"},
                      EntryCase{"PrintfMissingValue", [] { log::printf("%v and %v", {"x"}); }, "x and %!v(MISSING)\n"},
                      EntryCase{"PrintfOtherVerbsVerbatim", [] { log::printf("%d %", {}); }, "%d %\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same forms for an entry whose message is built in place.
INSTANTIATE_TEST_SUITE_P(
    InPlace, LogEntries,
    ::testing::Values(EntryCase{"Pieces",
                                [] {
                                  log::printInPlace([](std::string& out) {
                                    out += "{game.init";
                                    out += " <nil>}";
                                  });
                                },
                                "{game.init <nil>}\n"},
                      EntryCase{"EndsWithLineFeed",
                                [] { log::printInPlace([](std::string& out) { out += "listening\n"; }); },
                                "listening\n"},
                      EntryCase{"Empty", [] { log::printInPlace([](std::string&) {}); }, "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each message length from empty to past the widths short messages are
// copied by, gathered (into a buffer that grows on the way) and written at
// once; each length also ending with a line feed of its own. Every byte
// differs from its neighbours, so a byte copied to the wrong place shows.
class LogMessageLengths : public LogCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(LogMessageLengths, EveryLengthArrivesWhole) {
  if (GetParam()) log::gather();
  std::vector<std::string> expected;
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string message;
    for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>('!' + (i * 7 + n) % 90));
    log::print(message);
    expected.push_back(message + "\n");
    if (n == 0) continue;
    message.back() = '\n';
    log::print(message);
    expected.push_back(message);
  }
  log::stopGathering();

  const std::string out = contents();
  std::size_t at = 0;
  for (const std::string& entry : expected) {
    ASSERT_LE(at + 20 + entry.size(), out.size()) << "missing: " << entry;
    EXPECT_TRUE(isStamp(std::string_view(out).substr(at, 20))) << out.substr(at, 20);
    ASSERT_EQ(out.substr(at + 20, entry.size()), entry);
    at += 20 + entry.size();
  }
  EXPECT_EQ(at, out.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, LogMessageLengths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gathered" : "AtOnce"; });

// ---------------------------------------------------------------------------
// Log: the fatal entry

struct FatalCase {
  const char* name;
  std::vector<log::Value> values;
  std::string expected;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class LogFatal : public ::testing::TestWithParam<FatalCase> {};

// Writes to standard error if static destructors run after the fatal entry.
struct DestructorWitness {
  ~DestructorWitness() {
    const char text[] = "static destructor ran\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
  }
};

void fatalWith(const std::vector<log::Value>& values) {
  static DestructorWitness witness;
  switch (values.size()) {
    case 1: log::fatal({values[0]});
    case 2: log::fatal({values[0], values[1]});
    case 3: log::fatal({values[0], values[1], values[2]});
    case 5: log::fatal({values[0], values[1], values[2], values[3], values[4]});
    default: std::abort();
  }
}

TEST_P(LogFatal, WritesTheEntryAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  EXPECT_EXIT(fatalWith(c.values), ::testing::ExitedWithCode(1), "^" + erePrefix + ereLiteral(c.expected) + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    SideBySide, LogFatal,
    ::testing::Values(FatalCase{"ListenAndServe",
                                {log::text("listen and serve"),
                                 log::other("listen tcp :8000: bind: address already in use")},
                                "listen and servelisten tcp :8000: bind: address already in use"},
                      FatalCase{"BlankOnlyBetweenTwoNonTexts",
                                {log::other("a"), log::other("b"), log::text("c"), log::other("d"), log::other("e")},
                                "a bcd e"},
                      FatalCase{"TextsTouch", {log::text("a"), log::text("b"), log::text("c")}, "abc"},
                      FatalCase{"NoSecondLineFeed", {log::other("gone\n")}, "gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFatalBuffered, WritesGatheredLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::gather();
        log::print("gathered");
        log::fatal({log::text("listen and serve"), log::other("boom")});
      },
      ::testing::ExitedWithCode(1), "^" + erePrefix + "gathered\n" + erePrefix + "listen and serveboom\n$");
}

// ---------------------------------------------------------------------------
// Log: gathering

void countCall(void* context) { ++*static_cast<int*>(context); }

TEST_F(LogCapture, GatheredLinesWaitForFlushAndHookFiresOncePerBatch) {
  int hookCalls = 0;
  log::gather({countCall, nullptr, &hookCalls});
  log::print("one");
  EXPECT_EQ(hookCalls, 1);
  log::print("two");
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(contents(), "");

  log::flush();
  EXPECT_EQ(messages(), (std::vector<std::string>{"one", "two"}));
  log::flush();  // nothing gathered: nothing written
  EXPECT_EQ(messages().size(), 2u);

  log::printf("three %v", {"3"});
  EXPECT_EQ(hookCalls, 2);
  EXPECT_EQ(messages().size(), 2u);

  log::stopGathering();  // turning it off flushes
  EXPECT_EQ(messages(), (std::vector<std::string>{"one", "two", "three 3"}));
  log::print("four");  // and later lines go out at once, without the hook
  EXPECT_EQ(messages().back(), "four");
  EXPECT_EQ(hookCalls, 2);
}

TEST_F(LogCapture, GatheringFlushesAtOnceBeyond64KiB) {
  log::gather();
  const std::string message(1000, 'x');  // 1021 bytes a line with stamp and line feed
  for (int i = 1; i <= 64; ++i) {
    log::print(message);
    ASSERT_EQ(contents(), "") << "written after line " << i;
  }
  log::print(message);  // 65 * 1021 bytes pass 64 KiB
  EXPECT_EQ(messages(), std::vector<std::string>(65, message));
}

// Entries built in place go into the same gathering as the others: in
// order, the hook for the first of a batch whichever kind it is, the
// threshold passed by one of them.
TEST_F(LogCapture, InPlaceEntriesAreGatheredBesidePlainOnes) {
  int hookCalls = 0;
  log::gather({countCall, nullptr, &hookCalls});
  log::printInPlace([](std::string& out) { out += "{game.init <nil>}"; });
  EXPECT_EQ(hookCalls, 1);
  log::print("Initializing game");
  log::printInPlace([](std::string& out) { out += "ends\n"; });
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(contents(), "");
  log::flush();
  EXPECT_EQ(messages(), (std::vector<std::string>{"{game.init <nil>}", "Initializing game", "ends"}));

  const std::string message(1000, 'x');  // 1021 bytes a line with stamp and line feed
  for (int i = 1; i <= 64; ++i) {
    if (i % 2 == 0) {
      log::print(message);
    } else {
      log::printInPlace([&message](std::string& out) { out += message; });
    }
    ASSERT_EQ(messages().size(), 3u) << "written after line " << i;
  }
  EXPECT_EQ(hookCalls, 2);
  log::printInPlace([&message](std::string& out) { out += message; });  // 65 * 1021 bytes pass 64 KiB
  std::vector<std::string> all = messages();
  ASSERT_EQ(all.size(), 68u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()), std::vector<std::string>(65, message));
}

// An entry whose building throws is left out whole, and the gathering goes
// on as if it had never begun: the next entry is still the batch's first.
TEST_F(LogCapture, InPlaceEntryThatThrowsIsLeftOut) {
  int hookCalls = 0;
  const auto failing = [](std::string& out) {
    out += "half an entry";
    throw std::runtime_error("no more");
  };
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "gathered" : "at once");
    if (buffered) log::gather({countCall, nullptr, &hookCalls});
    EXPECT_THROW(log::printInPlace(failing), std::runtime_error);
    EXPECT_EQ(hookCalls, 0);
    log::print("after");
    EXPECT_EQ(hookCalls, buffered ? 1 : 0);
    log::stopGathering();
    EXPECT_EQ(messages().back(), "after");
    hookCalls = 0;
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"after", "after"}));
}

TEST_F(LogCapture, LinesGatheredByAnEndingThreadAreWritten) {
  std::thread([] {
    log::gather();
    log::print("left behind");
  }).join();
  EXPECT_EQ(messages(), std::vector<std::string>{"left behind"});
}

// ---------------------------------------------------------------------------
// Log: whole lines under concurrent writers

class LogConcurrency : public LogCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(LogConcurrency, EveryLineArrivesWholeAndInOrder) {
  constexpr int threads = 8;
  constexpr int linesEach = 10000;
  const bool buffered = GetParam();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, buffered] {
      if (buffered) log::gather();
      const std::string id = std::to_string(t);
      for (int i = 0; i < linesEach; ++i) {
        // Lines of varying length, so a torn or merged line shows.
        const std::string padding(static_cast<std::size_t>(i * 7 % 61), static_cast<char>('a' + t));
        log::printf("writer %v line %v %v", {id, std::to_string(i), padding});
        if (buffered && i % 3000 == 2999) log::flush();
      }
      if (buffered) log::stopGathering();
    });
  }
  for (std::thread& w : writers) w.join();

  std::vector<int> nextLine(threads, 0);
  std::vector<std::string> all = messages();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * linesEach));
  for (const std::string& m : all) {
    // "writer T line I " and then the padding of writer T's line I.
    ASSERT_TRUE(m.starts_with("writer ") && m.size() > 14 && m.substr(8, 6) == " line ") << m;
    int t = m[7] - '0';
    ASSERT_TRUE(t >= 0 && t < threads) << m;
    const std::string expected =
        "writer " + std::to_string(t) + " line " + std::to_string(nextLine[t]) + " " +
        std::string(static_cast<std::size_t>(nextLine[t] * 7 % 61), static_cast<char>('a' + t));
    ASSERT_EQ(m, expected);
    ++nextLine[t];
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LogConcurrency, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "Unbuffered"; });

// ---------------------------------------------------------------------------
// Command line

const std::string usageText =
    "Usage of ./cardtable:\n"
    "  -addr string\n"
    "    \thttp service address (default \":8000\")\n";

struct CmdlineCase {
  const char* name;
  std::vector<const char*> args;    // after the program name
  std::optional<std::string> addr;  // the address, when parsing succeeds
  std::string errorLine;            // otherwise: the error line; empty for help
};

void PrintTo(const CmdlineCase& c, std::ostream* os) { *os << c.name; }

class Cmdline : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(Cmdline, Parses) {
  const CmdlineCase& c = GetParam();
  std::vector<const char*> argv{"./cardtable"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto result = cmdline::parse(static_cast<int>(argv.size()), argv.data());
  if (c.addr) {
    const auto* options = std::get_if<cmdline::Options>(&result);
    ASSERT_NE(options, nullptr) << std::get<cmdline::Exit>(result).text;
    EXPECT_EQ(options->addr, *c.addr);
  } else {
    const auto* exit = std::get_if<cmdline::Exit>(&result);
    ASSERT_NE(exit, nullptr) << "parsed to " << std::get<cmdline::Options>(result).addr;
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->text, c.errorLine.empty() ? usageText : c.errorLine + "\n" + usageText);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Cmdline,
    ::testing::Values(
        // The forms of the option.
        CmdlineCase{"Default", {}, ":8000", ""}, CmdlineCase{"OneHyphenEquals", {"-addr=:9000"}, ":9000", ""},
        CmdlineCase{"OneHyphenNextArgument", {"-addr", ":9000"}, ":9000", ""},
        CmdlineCase{"TwoHyphensEquals", {"--addr=:9000"}, ":9000", ""},
        CmdlineCase{"TwoHyphensNextArgument", {"--addr", ":9000"}, ":9000", ""},
        CmdlineCase{"NextArgumentWithHyphen", {"-addr", "-x"}, "-x", ""},
        CmdlineCase{"NextArgumentIsHelp", {"-addr", "-h"}, "-h", ""},
        CmdlineCase{"NextArgumentIsDoubleHyphen", {"-addr", "--"}, "--", ""},
        CmdlineCase{"EmptyAfterEquals", {"-addr="}, "", ""}, CmdlineCase{"EmptyNextArgument", {"-addr", ""}, "", ""},
        CmdlineCase{"EqualsInValue", {"-addr=a=b"}, "a=b", ""},
        CmdlineCase{"LastWins", {"-addr=:1", "--addr", ":2", "-addr=:3"}, ":3", ""},
        // Where parsing stops.
        CmdlineCase{"StopsAtNonOption", {"x", "-addr=:1"}, ":8000", ""},
        CmdlineCase{"StopsAtEmptyArgument", {"", "-addr=:1"}, ":8000", ""},
        CmdlineCase{"StopsAtLoneHyphen", {"-", "-addr=:1"}, ":8000", ""},
        CmdlineCase{"StopsAfterDoubleHyphen", {"--", "-addr=:1"}, ":8000", ""},
        CmdlineCase{"IgnoresErrorsAfterStop", {"-addr=:1", "x", "-bogus", "-h"}, ":1", ""},
        CmdlineCase{"IgnoresErrorsAfterDoubleHyphen", {"-addr=:1", "--", "---x"}, ":1", ""},
        // Help.
        CmdlineCase{"HelpShort", {"-h"}, std::nullopt, ""}, CmdlineCase{"HelpLong", {"-help"}, std::nullopt, ""},
        CmdlineCase{"HelpShortTwoHyphens", {"--h"}, std::nullopt, ""},
        CmdlineCase{"HelpLongTwoHyphens", {"--help"}, std::nullopt, ""},
        CmdlineCase{"HelpWithValue", {"-help=yes"}, std::nullopt, ""},
        CmdlineCase{"HelpWithEmptyValue", {"--h="}, std::nullopt, ""},
        CmdlineCase{"HelpAfterOption", {"-addr=:1", "-h", "x"}, std::nullopt, ""},
        CmdlineCase{"HelpBeforeError", {"-h", "-x"}, std::nullopt, ""},
        // Errors.
        CmdlineCase{"Undefined", {"-x"}, std::nullopt, "flag provided but not defined: -x"},
        CmdlineCase{"UndefinedTwoHyphensWithValue", {"--x=1"}, std::nullopt, "flag provided but not defined: -x"},
        CmdlineCase{"NameMatchedWithCase", {"-Addr=:1"}, std::nullopt, "flag provided but not defined: -Addr"},
        CmdlineCase{"HelpMatchedWithCase", {"-H"}, std::nullopt, "flag provided but not defined: -H"},
        CmdlineCase{"NamePrefixIsNoMatch", {"-add", ":1"}, std::nullopt, "flag provided but not defined: -add"},
        CmdlineCase{"ErrorBeforeHelp", {"-x", "-h"}, std::nullopt, "flag provided but not defined: -x"},
        CmdlineCase{"MissingValue", {"-addr"}, std::nullopt, "flag needs an argument: -addr"},
        CmdlineCase{"MissingValueTwoHyphens", {"-addr=:1", "--addr"}, std::nullopt, "flag needs an argument: -addr"},
        CmdlineCase{"ThreeHyphens", {"---addr"}, std::nullopt, "bad flag syntax: ---addr"},
        CmdlineCase{"EqualsFirst", {"-=x"}, std::nullopt, "bad flag syntax: -=x"},
        CmdlineCase{"EqualsFirstTwoHyphens", {"--=:1"}, std::nullopt, "bad flag syntax: --=:1"},
        CmdlineCase{"LoneEquals", {"-="}, std::nullopt, "bad flag syntax: -="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CmdlineUsage, IsThreeExactLinesNamingTheProgramAsWritten) {
  EXPECT_EQ(cmdline::usage("./cardtable"), usageText);
  EXPECT_EQ(cmdline::usage("/opt/my dir/ct %s"),
            "Usage of /opt/my dir/ct %s:\n  -addr string\n    \thttp service address (default \":8000\")\n");

  const char* argv[] = {"prog", "-help"};
  auto result = cmdline::parse(2, argv);
  ASSERT_TRUE(std::holds_alternative<cmdline::Exit>(result));
  EXPECT_EQ(std::get<cmdline::Exit>(result).text, cmdline::usage("prog"));

  const char* none[] = {nullptr};  // no program name at all
  auto bare = cmdline::parse(0, none);
  ASSERT_TRUE(std::holds_alternative<cmdline::Options>(bare));
  EXPECT_EQ(std::get<cmdline::Options>(bare).addr, ":8000");
}

// ---------------------------------------------------------------------------
// UUIDs

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the 8-4-4-4-12 form with version 4 and the RFC 4122 variant.
bool isV4Text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !isLowerHex(s[i])) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, ManyIdsHaveTheFormAndAreDistinct) {
  constexpr int threads = 4;
  constexpr int idsEach = 20000;  // several block refills on every thread
  std::vector<std::vector<std::string>> drawn(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&drawn, t] {
      drawn[t].reserve(idsEach);
      for (int i = 0; i < idsEach; ++i) drawn[t].push_back(uuid::newV4());
    });
  }
  for (std::thread& w : workers) w.join();

  std::unordered_set<std::string> seen;
  for (const auto& ids : drawn) {
    for (const std::string& id : ids) {
      ASSERT_TRUE(isV4Text(id)) << id;
      ASSERT_TRUE(seen.insert(id).second) << "drawn twice: " << id;
    }
  }
}

TEST(Uuid, FixedBitsAreSetAndEveryOtherBitVaries) {
  std::array<std::uint8_t, 16> seenOnes{}, seenZeros{};
  for (int i = 0; i < 2000; ++i) {
    uuid::Bytes b = uuid::newBytes();
    ASSERT_EQ(b[6] >> 4, 0x4);
    ASSERT_EQ(b[8] >> 6, 0x2);
    uuid::Text text = uuid::format(b);
    ASSERT_TRUE(isV4Text(std::string_view(text.data(), text.size())));
    for (std::size_t k = 0; k < b.size(); ++k) {
      seenOnes[k] |= b[k];
      seenZeros[k] |= static_cast<std::uint8_t>(~b[k]);
    }
  }
  for (std::size_t k = 0; k < 16; ++k) {
    std::uint8_t fixedMask = k == 6 ? 0xF0 : k == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(seenOnes[k] | fixedMask, 0xFF) << "byte " << k;
    EXPECT_EQ(seenZeros[k] | fixedMask, 0xFF) << "byte " << k;
  }
}

TEST(Uuid, FormatIsLowerCaseHexInGroups) {
  struct Case {
    uuid::Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0x0f, 0x5a, 0xa5},
       "deadbeef-0123-4567-89ab-cdeff00f5aa5"},
  };
  for (const Case& c : cases) {
    uuid::Text text = uuid::format(c.bytes);
    EXPECT_EQ(std::string(text.data(), text.size()), c.text);
    uuid::Text scalar = uuid::formatScalar(c.bytes);
    EXPECT_EQ(std::string(scalar.data(), scalar.size()), c.text);
    EXPECT_EQ(uuid::parse(c.text), c.bytes) << c.text;
  }
}

// Only the text format() gives is read back as bytes: the length, the
// hyphens' places and lower-case digits are all checked.
TEST(Uuid, ParseRefusesAnyOtherText) {
  const std::string_view valid = "deadbeef-0123-4567-89ab-cdeff00f5aa5";
  ASSERT_TRUE(uuid::parse(valid).has_value());
  const std::string_view cases[] = {
      "",
      "deadbeef-0123-4567-89ab-cdeff00f5aa",    // one digit short
      "deadbeef-0123-4567-89ab-cdeff00f5aa50",  // one more
      "DEADBEEF-0123-4567-89AB-CDEFF00F5AA5",   // upper case
      "deadbeef-0123-4567-89ab-cdeff00f5aA5",   // one upper-case digit
      "deadbeef-0123-4567-89ab-cdeff00f5ag5",   // not a digit
      "deadbeef-0123-4567-89ab-cdeff00f5a 5",
      "deadbeef 0123-4567-89ab-cdeff00f5aa5",  // each hyphen in its place
      "deadbeef-0123 4567-89ab-cdeff00f5aa5",
      "deadbeef-0123-4567 89ab-cdeff00f5aa5",
      "deadbeef-0123-4567-89ab cdeff00f5aa5",
      "deadbeef0-123-4567-89ab-cdeff00f5aa5",  // a hyphen moved by one
      "deadbeef-0123-4567-89abc-deff00f5aa5",
      "deadbeefx0123x4567x89abxcdeff00f5aa5",
      "deadbeef-0123-4567-89ab-cdeff00f5a-5",  // a hyphen for a digit
      "{deadbeef-0123-4567-89ab-cdeff00f5a}",
      "order-first",
  };
  for (const std::string_view text : cases) EXPECT_FALSE(uuid::parse(text).has_value()) << text;
  std::string withNul(valid);
  withNul[30] = '\0';
  EXPECT_FALSE(uuid::parse(withNul).has_value());
}

// Every value in every place, beside neighbours that differ, against text
// made by snprintf: a digit from the wrong nibble, byte or group shows, in
// the text made or in the bytes read back from it.
TEST(Uuid, FormatPutsEveryByteValueInItsPlace) {
  for (std::size_t place = 0; place < 16; ++place) {
    for (unsigned value = 0; value < 256; ++value) {
      uuid::Bytes bytes;
      for (std::size_t k = 0; k < 16; ++k) bytes[k] = static_cast<std::uint8_t>(k * 17 + value * 3);
      bytes[place] = static_cast<std::uint8_t>(value);
      std::string expected;
      for (std::size_t k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) expected += '-';
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
        expected += pair;
      }
      const uuid::Text text = uuid::format(bytes);
      ASSERT_EQ(std::string(text.data(), text.size()), expected) << "byte " << place << " = " << value;
      const uuid::Text scalar = uuid::formatScalar(bytes);
      ASSERT_EQ(std::string(scalar.data(), scalar.size()), expected) << "byte " << place << " = " << value;
      ASSERT_EQ(uuid::parse(expected), bytes) << "byte " << place << " = " << value;
    }
  }
}

// Runs `body` on a fresh thread (whose block of random bytes starts empty)
// with `source` standing in for the kernel's.
void withSource(ScriptedSource& source, const std::function<void()>& body) {
  activeSource.store(&source);
  std::thread([&body] {
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
    }
  }).join();
  activeSource.store(nullptr);
}

// The bytes the counting source hands out for the id at `index`, with the
// version and variant bits set.
uuid::Bytes countingId(std::size_t index) {
  uuid::Bytes b;
  for (std::size_t k = 0; k < 16; ++k) b[k] = static_cast<std::uint8_t>(index * 16 + k);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

TEST(UuidSource, IdsAreCutFromTheStreamWithoutGapsOrReuse) {
  struct Case {
    const char* name;
    int interruptions;
    std::size_t maxPerCall;
  };
  const Case cases[] = {
      {"WholeReads", 0, 0},
      {"InterruptedThenWhole", 3, 0},
      {"ShortReads", 0, 10},
      {"InterruptedAndShort", 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    source.interruptions = c.interruptions;
    source.maxPerCall = c.maxPerCall;
    withSource(source, [] {
      // More than the first fill and two whole blocks.
      for (std::size_t i = 0; i < 600; ++i) {
        uuid::Bytes got = uuid::newBytes();
        ASSERT_EQ(got, countingId(i)) << "id " << i;
      }
    });
  }
}

TEST(UuidSource, FailureThrowsItsTextAndALaterDrawRecovers) {
  struct Case {
    const char* name;
    int failWith;
    bool returnNothing;
    std::string what;
  };
  const Case cases[] = {
      {"Error", EIO, false, std::string("getrandom: ") + std::strerror(EIO)},
      {"NoSuchCall", ENOSYS, false, std::string("getrandom: ") + std::strerror(ENOSYS)},
      {"InterruptedThenError", EAGAIN, false, std::string("getrandom: ") + std::strerror(EAGAIN)},
      {"NothingReturned", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source;
    source.failWith = c.failWith;
    source.returnNothing = c.returnNothing;
    source.interruptions = std::string_view(c.name).starts_with("Interrupted") ? 2 : 0;
    withSource(source, [&] {
      try {
        uuid::newV4();
        ADD_FAILURE() << "no exception";
      } catch (const uuid::RandomSourceError& e) {
        if (!c.what.empty()) {
          EXPECT_EQ(std::string(e.what()), c.what);
        } else {
          EXPECT_TRUE(std::string_view(e.what()).starts_with("getrandom: ")) << e.what();
        }
      }
      // The source heals: the next draw starts a fresh fill from it.
      source.failWith = 0;
      source.returnNothing = false;
      uuid::Bytes got = uuid::newBytes();
      EXPECT_EQ(got, countingId(0));
    });
  }
}

}  // namespace
