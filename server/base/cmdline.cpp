// The command line: option syntax, its stop rules, the errors and the usage text.
#include "base/cmdline.hpp"

#include <utility>

namespace cardtable::cmdline {
namespace {

// Turns the argument vector into either the options or a ready exit text with its status. parse()
// walks the arguments from left to right and stops at the first error, which failure() sets above
// the text from usage(). Nothing is printed here; the caller gets the result as a value.
constexpr std::string_view addrName = "addr";
constexpr int usageStatus = 2;

Exit failure(std::string line, std::string_view argv0) {
  line.push_back('\n');
  line.append(usage(argv0));
  return Exit{std::move(line), usageStatus};
}

}  // namespace

std::string usage(std::string_view argv0) {
  std::string text = "Usage of ";
  text.append(argv0);
  text.append(":\n  -addr string\n    \thttp service address (default \"");
  text.append(Options{}.addr);
  text.append("\")\n");
  return text;
}

std::variant<Options, Exit> parse(int argc, const char* const* argv) {
  std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A non-option or a lone "-" ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    // The length checks above leave at least one character, so front() is valid; "---addr" and
    // "-=x" end here.
    if (name.front() == '-' || name.front() == '=') {
      return failure("bad flag syntax: " + std::string(arg), argv0);
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, and "-addr=" counts as having a value, an empty one.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != addrName) {
      if (name == "h" || name == "help") return Exit{usage(argv0), usageStatus};
      return failure("flag provided but not defined: -" + std::string(name), argv0);
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        return failure("flag needs an argument: -" + std::string(name), argv0);
      }
      // Taken as it stands, even with a leading hyphen; the increment keeps the loop from parsing
      // it again.
      value = argv[++i];
    }
    options.addr.assign(value);
  }
  return options;
}

}  // namespace cardtable::cmdline
