// The command line: the one option -addr, parsed the way the usage text says.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace cardtable::cmdline {

struct Options {
  std::string addr = ":8000";
};

// The process must end: `text` goes to standard error, then exit(`status`).
struct Exit {
  std::string text;
  int status;
};

// Parses argv (argv[0] is the program name, used as written in the usage text).
std::variant<Options, Exit> parse(int argc, const char* const* argv);

// The three-line usage text for program name `argv0`.
std::string usage(std::string_view argv0);

}  // namespace cardtable::cmdline
