// The process log: timestamped lines on standard error.
//
// Every entry is one line, "YYYY/MM/DD HH:MM:SS message\n" in local time; a
// message that already ends with a line feed gets no second one. Each entry
// reaches the file descriptor whole, under one lock, so lines of concurrent
// threads never interleave.
//
// A thread may gather its entries instead (gather()): they are then kept in
// a buffer of the thread's own and handed to the kernel together by flush(),
// in order, or at once when they pass 64 KiB. An event loop's thread
// gathers, and flushes at the end of its turn (net/turn.hpp), before
// anything that follows its lines goes out to a client.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace cardtable::log {

// A value of a fatal entry: its default form, and whether it is a text. The
// fatal entry sets its values side by side, with a blank only between two
// neighbours of which neither is a text.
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

// Gathering for the calling thread (off by default), on behalf of whoever
// asks for it, who is told when an entry finds nothing gathered (a flush is
// due) and just before gathered entries are written (by flush(), by the
// gathering passing 64 KiB, or as the thread ends).
struct Gatherer {
  void (*firstGathered)(void* context) = nullptr;
  void (*beforeWrite)(void* context) = nullptr;
  void* context = nullptr;
};
void gather(Gatherer gatherer = {});
// Writes what is gathered, and writes each entry at once from now on.
void stopGathering();
// Entries the calling thread gathered wait for flush().
bool gathered();

// Writes the calling thread's gathered entries, if any, in one write.
void flush();

// Redirects the log to another descriptor (tests); standard error by default.
void setDescriptorForTesting(int fd);

}  // namespace cardtable::log
