// The process log: line assembly, the per-thread time prefix and gathering,
// and the one lock under which every line reaches the descriptor.
#include "base/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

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
  Gatherer gatherer;
  std::time_t prefixSecond = -1;
  char prefix[prefixLength] = {};

  ThreadLog() = default;
  ThreadLog(const ThreadLog&) = delete;
  ThreadLog& operator=(const ThreadLog&) = delete;
  // Lines gathered by a thread that ends without flushing are not lost.
  ~ThreadLog() { flushGathered(); }

  void flushGathered() {
    if (gather.empty()) return;
    if (gatherer.beforeWrite != nullptr) gatherer.beforeWrite(gatherer.context);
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

  // After an entry was gathered: the owner told of the first, the flush
  // past the threshold. The check inline, the work out of line.
  void gathered(bool first) {
    if (first || gather.size() > flushThreshold) [[unlikely]]
      tellOrFlush(first);
  }

  [[gnu::noinline]] void tellOrFlush(bool first) {
    if (first && gatherer.firstGathered != nullptr) gatherer.firstGathered(gatherer.context);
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
  const bool first = t.gather.empty();
  if (!t.gatherShort(stamp, message)) [[unlikely]] {
    t.printAny(stamp, message, first);
    return;
  }
  t.gathered(first);
}

void printf(std::string_view format, std::initializer_list<std::string_view> forms) {
  ThreadLog& t = threadLog();
  const char* stamp = t.timePrefix();
  const bool first = t.gather.empty();
  std::string& out = t.entryString();
  ThreadLog::appendPrefix(out, stamp);
  appendPrintf(out, format, forms);
  ThreadLog::endLine(out);
  t.finish(out, first);
}

void printInPlace(void (*build)(std::string& out, const void* context), const void* context) {
  ThreadLog& t = threadLog();
  const char* stamp = t.timePrefix();
  const bool first = t.gather.empty();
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

void gather(Gatherer gatherer) {
  ThreadLog& t = threadLog();
  t.buffered = true;
  t.gatherer = gatherer;
}

void stopGathering() {
  ThreadLog& t = threadLog();
  t.flushGathered();
  t.buffered = false;
  t.gatherer = {};
}

bool gathered() { return !threadLog().gather.empty(); }

void flush() { threadLog().flushGathered(); }

void setDescriptorForTesting(int fd) {
  Sink& s = sink();
  std::lock_guard guard(s.lock);
  s.fd = fd;
}

}  // namespace cardtable::log
