// The process log: line assembly, the per-thread time prefix and gathering,
// and the one lock under which every line reaches the descriptor.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "base/descriptor.hpp"
#include "base/mutex.hpp"

namespace cardtable::log {
namespace {

// Gathered lines are written at once when they pass this size.
constexpr std::size_t flushThreshold = std::size_t{64} * 1024;
// A per-thread string that grew past this for one huge entry is released
// afterwards instead of pinning the memory for the life of the thread.
constexpr std::size_t keepCapacity = std::size_t{1024} * 1024;
// "YYYY/MM/DD HH:MM:SS "
constexpr std::size_t prefixLength = 20;

// The shared sink: the descriptor and the lock that keeps lines whole.
struct Sink {
  Mutex lock;
  int fd = STDERR_FILENO;
};

Sink& sink() {
  static Sink instance;
  return instance;
}

void writeLocked(const char* data, std::size_t size) {
  Sink& s = sink();
  std::lock_guard guard(s.lock);
  writeAll(s.fd, std::string_view(data, size));
}

void releaseIfHuge(std::string& s) {
  if (s.capacity() > keepCapacity) {
    std::string().swap(s);
  }
}

struct ThreadLog {
  std::string line;    // the entry being built (unbuffered mode)
  std::string gather;  // gathered lines (buffered mode)
  bool buffered = false;
  // What waits for the gathered lines to be written, in order; and a spare
  // list, swapped in while they are resumed.
  struct Waiter {
    void (*resume)(void* target);
    void* target;
  };
  std::vector<Waiter> waiters;
  std::vector<Waiter> resuming;
  FlushHook hook = nullptr;
  void* context = nullptr;
  void (*beforeFlush)() = nullptr;  // set aside for the next flush
  std::time_t prefixSecond = -1;
  char prefix[prefixLength] = {};

  ThreadLog() = default;
  ThreadLog(const ThreadLog&) = delete;
  ThreadLog& operator=(const ThreadLog&) = delete;
  // Lines gathered by a thread that ends without flushing are not lost.
  ~ThreadLog() { flushGathered(); }

  // Nothing for the next flush yet: the hook has not been called since the last.
  bool nothingForFlush() const { return gather.empty() && beforeFlush == nullptr; }

  void runBeforeFlush() {
    if (beforeFlush == nullptr) return;
    void (*task)() = beforeFlush;
    beforeFlush = nullptr;
    task();
  }

  void flushGathered() {
    runBeforeFlush();
    if (gather.empty()) return;
    writeLocked(gather.data(), gather.size());
    gather.clear();
    releaseIfHuge(gather);
  }

  // The local date and time of now, "YYYY/MM/DD HH:MM:SS ", recomputed
  // only when the second changes.
  const char* timePrefix() {
    const std::time_t now = std::time(nullptr);
    if (now != prefixSecond) restamp(now);
    return prefix;
  }

  [[gnu::noinline]] void restamp(std::time_t now) {
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return;
    int year = local.tm_year + 1900;
    ascii::writeTwoDigits(prefix, year / 100);
    ascii::writeTwoDigits(prefix + 2, year % 100);
    prefix[4] = '/';
    ascii::writeTwoDigits(prefix + 5, local.tm_mon + 1);
    prefix[7] = '/';
    ascii::writeTwoDigits(prefix + 8, local.tm_mday);
    prefix[10] = ' ';
    ascii::writeTwoDigits(prefix + 11, local.tm_hour);
    prefix[13] = ':';
    ascii::writeTwoDigits(prefix + 14, local.tm_min);
    prefix[16] = ':';
    ascii::writeTwoDigits(prefix + 17, local.tm_sec);
    prefix[19] = ' ';
    prefixSecond = now;
  }

  // The string to build the next entry in: the gathering buffer itself when
  // gathering, so that no line is copied twice.
  std::string& entryString() {
    if (buffered) return gather;
    line.clear();
    return line;
  }

  // The common entry in a few instructions and no call: gathering, a
  // message of up to bytes::shortCopy bytes and room for it in the buffer. False,
  // with nothing done, otherwise.
  bool gatherShort(const char* stamp, std::string_view message) {
    const std::size_t size = message.size();
    const bool lineFeed = size == 0 || message.back() != '\n';
    const std::size_t length = prefixLength + size + (lineFeed ? 1 : 0);
    // Within the capacity the append never grows the buffer.
    if (!buffered || size > bytes::shortCopy || gather.size() + length > gather.capacity()) return false;
    bytes::appendWritten(gather, length, [&](char* p) {
      std::memcpy(p, stamp, prefixLength);
      bytes::copyShort(p + prefixLength, message.data(), size);
      if (lineFeed) p[length - 1] = '\n';
    });
    return true;
  }

  // Any entry of `message`: the time prefix, the message and, unless the
  // message ends with one, a line feed.
  [[gnu::noinline]] void printAny(const char* stamp, std::string_view message, bool first) {
    std::string& out = entryString();
    const bool lineFeed = message.empty() || message.back() != '\n';
    const std::size_t length = prefixLength + message.size() + (lineFeed ? 1 : 0);
    bytes::appendWritten(out, length, [&](char* p) {
      std::memcpy(p, stamp, prefixLength);
      std::memcpy(p + prefixLength, message.data(), message.size());
      if (lineFeed) p[length - 1] = '\n';
    });
    finish(out, first);
  }

  // Appends the time prefix of an entry whose message is appended after it.
  static void appendPrefix(std::string& out, const char* stamp) {
    if (out.size() + prefixLength > out.capacity()) [[unlikely]]
      grow(out, out.size() + prefixLength);
    bytes::appendWritten(out, prefixLength, [stamp](char* p) { std::memcpy(p, stamp, prefixLength); });
  }

  // Room for `size` bytes, out of line; reserve() grows by at least half.
  [[gnu::noinline]] static void grow(std::string& out, std::size_t size) { out.reserve(size); }

  static void endLine(std::string& out) {
    if (out.back() != '\n') out.push_back('\n');
  }

  // The entry at the end of `out` is whole: it goes out now, or is gathered.
  // `first`: nothing was there for the next flush before it.
  void finish(std::string& out, bool first) {
    if (!buffered) {
      writeLine(out);
      return;
    }
    gathered(first);
  }

  // After an entry was gathered: the hook for the first, the flush past the
  // threshold. The check inline, the work out of line.
  void gathered(bool first) {
    if (first || gather.size() > flushThreshold) [[unlikely]]
      hookOrFlush(first);
  }

  [[gnu::noinline]] void hookOrFlush(bool first) {
    if (first && hook != nullptr) hook(context);
    if (gather.size() > flushThreshold) flushGathered();
  }

  [[gnu::noinline]] static void writeLine(std::string& out) {
    writeLocked(out.data(), out.size());
    releaseIfHuge(out);
  }
};

ThreadLog& threadLog() {
  thread_local ThreadLog instance;
  return instance;
}

void appendPrintf(std::string& out, std::string_view format, std::initializer_list<std::string_view> forms) {
  const std::string_view* next = forms.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    char verb = format[percent + 1];
    if (verb == 'v') {
      if (next != forms.end()) {
        out.append(*next++);
      } else {
        out.append("%!v(MISSING)");
      }
    } else if (verb == '%') {
      out.push_back('%');
    } else {
      out.append(format.substr(percent, 2));
    }
    i = percent + 2;
  }
}

}  // namespace

// The clock is read first in each, so that little is kept across the call.
void print(std::string_view message) {
  ThreadLog& t = threadLog();
  const char* stamp = t.timePrefix();
  const bool first = t.nothingForFlush();
  if (!t.gatherShort(stamp, message)) [[unlikely]] {
    t.printAny(stamp, message, first);
    return;
  }
  t.gathered(first);
}

void printf(std::string_view format, std::initializer_list<std::string_view> forms) {
  ThreadLog& t = threadLog();
  const char* stamp = t.timePrefix();
  const bool first = t.nothingForFlush();
  std::string& out = t.entryString();
  ThreadLog::appendPrefix(out, stamp);
  appendPrintf(out, format, forms);
  ThreadLog::endLine(out);
  t.finish(out, first);
}

void printInPlace(void (*build)(std::string& out, const void* context), const void* context) {
  ThreadLog& t = threadLog();
  const char* stamp = t.timePrefix();
  const bool first = t.nothingForFlush();
  std::string& out = t.entryString();
  const std::size_t at = out.size();
  ThreadLog::appendPrefix(out, stamp);
  try {
    build(out, context);
  } catch (...) {
    out.resize(at);
    throw;
  }
  ThreadLog::endLine(out);
  t.finish(out, first);
}

void fatal(std::initializer_list<Value> values) {
  ThreadLog& t = threadLog();
  t.flushGathered();
  t.buffered = false;
  std::string& out = t.entryString();
  ThreadLog::appendPrefix(out, t.timePrefix());
  const Value* previous = nullptr;
  for (const Value& v : values) {
    if (previous != nullptr && !previous->isText && !v.isText) out.push_back(' ');
    out.append(v.form);
    previous = &v;
  }
  ThreadLog::endLine(out);
  t.finish(out, false);
  // Static destructors could run into threads still at work; end at once.
  std::_Exit(1);
}

void setBuffered(bool on, FlushHook hook, void* context) {
  ThreadLog& t = threadLog();
  if (!on)
    t.flushGathered();
  else if (hook == nullptr)
    t.runBeforeFlush();  // nothing would schedule the flush it waits for
  t.buffered = on;
  t.hook = on ? hook : nullptr;
  t.context = on ? context : nullptr;
}

void flush() { threadLog().flushGathered(); }

bool beforeNextFlush(void (*task)()) {
  ThreadLog& t = threadLog();
  if (t.beforeFlush == task) return true;
  if (!t.buffered || t.hook == nullptr || t.beforeFlush != nullptr) return false;
  const bool first = t.nothingForFlush();
  t.beforeFlush = task;
  if (first) t.hook(t.context);
  return true;
}

bool Written::await_ready() const noexcept {
  ThreadLog& t = threadLog();
  // Behind earlier waiters even when their lines went out already (the
  // gathering grew past its threshold): they go on first.
  if (t.nothingForFlush() && t.waiters.empty()) return true;
  if (t.hook == nullptr) {
    // Nothing schedules a flush for this thread (and so nobody waits): write now.
    t.flushGathered();
    return true;
  }
  return false;
}

// A flush is scheduled then: the hook ran with the first line gathered
// since the last flush, and earlier waiters wait for that flush too.
void Written::await_suspend(std::coroutine_handle<> waiter) {
  start([](void* address) { std::coroutine_handle<>::from_address(address).resume(); }, waiter.address());
}

void Written::start(void (*resume)(void* target), void* target) { threadLog().waiters.push_back({resume, target}); }

void flushAndResume() {
  ThreadLog& t = threadLog();
  t.flushGathered();
  if (t.waiters.empty()) return;
  // Those that wait again while these are resumed wait for the next flush.
  std::swap(t.waiters, t.resuming);
  for (const ThreadLog::Waiter& waiter : t.resuming) waiter.resume(waiter.target);
  t.resuming.clear();
}

void setDescriptorForTesting(int fd) {
  Sink& s = sink();
  std::lock_guard guard(s.lock);
  s.fd = fd;
}

}  // namespace cardtable::log
