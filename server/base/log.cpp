// The process log: line assembly, the per-thread time prefix and gathering,
// and the one lock under which every line reaches the descriptor.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.hpp"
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

// Hands `size` bytes to the kernel; the caller holds the sink's lock.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    if (n == 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeLocked(const char* data, std::size_t size) {
  Sink& s = sink();
  std::lock_guard guard(s.lock);
  writeAll(s.fd, data, size);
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

  // The local date and time of now, recomputed only when the second changes.
  std::string_view timePrefix() {
    std::time_t now = std::time(nullptr);
    if (now != prefixSecond) {
      std::tm local{};
      if (::localtime_r(&now, &local) != nullptr) {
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
    }
    return {prefix, prefixLength};
  }

  // The string to build the next entry in: the gathering buffer itself when
  // gathering, so that no line is copied twice.
  std::string& begin(bool& wasEmpty) {
    std::string& out = buffered ? gather : line;
    wasEmpty = nothingForFlush();
    if (!buffered) line.clear();
    out.append(timePrefix());
    return out;
  }

  void finish(std::string& out, bool wasEmpty) {
    if (out.back() != '\n') out.push_back('\n');
    if (!buffered) {
      writeLocked(out.data(), out.size());
      releaseIfHuge(out);
      return;
    }
    if (wasEmpty && hook != nullptr) hook(context);
    if (gather.size() > flushThreshold) flushGathered();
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

void print(std::string_view message) {
  ThreadLog& t = threadLog();
  bool wasEmpty = false;
  std::string& out = t.begin(wasEmpty);
  out.append(message);
  t.finish(out, wasEmpty);
}

void printf(std::string_view format, std::initializer_list<std::string_view> forms) {
  ThreadLog& t = threadLog();
  bool wasEmpty = false;
  std::string& out = t.begin(wasEmpty);
  appendPrintf(out, format, forms);
  t.finish(out, wasEmpty);
}

void fatal(std::initializer_list<Value> values) {
  ThreadLog& t = threadLog();
  t.flushGathered();
  t.buffered = false;
  bool wasEmpty = false;
  std::string& out = t.begin(wasEmpty);
  const Value* previous = nullptr;
  for (const Value& v : values) {
    if (previous != nullptr && !previous->isText && !v.isText) out.push_back(' ');
    out.append(v.form);
    previous = &v;
  }
  t.finish(out, wasEmpty);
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
