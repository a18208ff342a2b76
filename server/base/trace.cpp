// Call traces from glibc's backtrace(3), demangled.
#include "base/trace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace cardtable::trace {

namespace {

// "binary(mangled+0x1f) [0x4005d2]" → "binary(demangled+0x1f) [0x4005d2]".
std::string demangleLine(std::string_view line) {
  const std::size_t open = line.find('(');
  // The search starts at the parenthesis, so a plus sign in the binary's path, as in
  // "libstdc++.so.6(", is not taken for the offset's.
  const std::size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  // With no name before the offset, as in "binary(+0x1f)", the line stays as it is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(line);
  const std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return std::string(line);
  std::string out(line.substr(0, open + 1));
  out += name.get();
  out += line.substr(plus);
  return out;
}

}  // namespace

std::string current(std::size_t maxBytes) {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // One malloc block holds both the pointers and their strings, so freeing the array frees all;
  // when it is null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    std::string line(1, '\t');
    line += symbols ? demangleLine(symbols.get()[i]) : std::string("?");
    line += '\n';
    // Only whole lines go in, tab and newline counted, so the cut drops the outermost frames.
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  return out;
}

}  // namespace cardtable::trace
