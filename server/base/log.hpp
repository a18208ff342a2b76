// The process log: timestamped lines on standard error.
//
// Every entry is one line, "YYYY/MM/DD HH:MM:SS message\n" in local time; a
// message that already ends with a line feed gets no second one. Each entry
// reaches the file descriptor whole, under one lock, so lines of concurrent
// threads never interleave.
//
// A thread may ask for its lines to be gathered (setBuffered): they are then
// kept in a per-thread buffer and handed to the kernel together by flush(),
// in order. The first line gathered after a flush calls the thread's flush
// hook, which an event loop uses to schedule flushAndResume() before it next
// waits.
//
// What a client can see must come after the lines logged before it: a
// coroutine about to write to a client or close its connection first awaits
// written(), which goes on at once when nothing is gathered and otherwise
// once the posted flushAndResume() has handed the gathered lines over.
//
// Other work that must be done before then can be set aside for the same
// flush (beforeNextFlush): it runs first thing in the flush, before the
// lines are written and before anything awaiting written() goes on.
#pragma once

#include <coroutine>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cardtable::log {

// A value of a fatal entry: its default form, and whether it is a text (the
// side-by-side rule puts a blank only between two neighbours that are not).
struct Value {
  std::string_view form;
  bool isText;
};
inline Value text(std::string_view s) { return {s, true}; }
inline Value other(std::string_view form) { return {form, false}; }

// One entry holding `message`.
void print(std::string_view message);

// One entry made from `format`, each %v replaced by the next form in turn
// ("%%" stands for a percent sign).
void printf(std::string_view format, std::initializer_list<std::string_view> forms);

// One entry whose message `build(out)` appends to `out`, the string the
// entry is assembled in (the gathering buffer itself when gathering): a
// message made piece by piece is then not copied once more. `build` only
// appends to `out` and logs nothing itself; when it throws, the entry is
// left out and the exception goes on.
void printInPlace(void (*build)(std::string& out, const void* context), const void* context);
template <class Build>
void printInPlace(const Build& build) {
  printInPlace([](std::string& out, const void* b) { (*static_cast<const Build*>(b))(out); }, &build);
}

// The fatal entry, written at once; then the process ends with status 1.
[[noreturn]] void fatal(std::initializer_list<Value> values);

// Gathering for the calling thread (off by default). Turning it off flushes.
using FlushHook = void (*)(void* context);
void setBuffered(bool on, FlushHook hook = nullptr, void* context = nullptr);

// Writes the calling thread's gathered lines, if any, in one write.
void flush();

// Sets `task` aside to run first thing in the calling thread's next flush
// (whichever: the posted one, flush(), the gathering passing its threshold,
// the thread's end), so before the lines gathered until then are written
// and before what awaits written() meanwhile goes on. True when it is set
// aside, or already was. False when the thread does not gather with a flush
// hook (nothing would schedule the flush) or another task is set aside
// already: the caller does the work now instead.
bool beforeNextFlush(void (*task)());

// The awaitable of written(): the lines this thread gathered so far have
// reached the kernel when the awaiting coroutine goes on. An awaitable that
// waits on a coroutine's behalf starts it instead, when await_ready() was
// false: `resume(target)` runs once the lines are written, never from
// inside start().
class Written {
 public:
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiter);
  void await_resume() const noexcept {}
  void start(void (*resume)(void* target), void* target);
};
inline Written written() { return {}; }

// Writes the calling thread's gathered lines, then resumes, in the order
// they came, the coroutines that awaited written() meanwhile. For the event
// loop's posted flush: not from inside a coroutine that may be waiting.
void flushAndResume();

// Redirects the log to another descriptor (tests); standard error by default.
void setDescriptorForTesting(int fd);

}  // namespace cardtable::log
