// Canonical paths: the path rebuilt segment by segment, and the check, in
// one pass with nothing built, that a path is so already.
#include "http/path.hpp"

namespace cardtable::http {

std::string canonicalPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // `out` is "/" or "/seg/.../seg" here, never with a trailing slash.
      const std::size_t last = out.rfind('/');
      out.resize(last == 0 ? 1 : last);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

// A leading "/", and no empty, "." or ".." segment other than the empty one
// after a trailing "/".
bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && slash != path.size()) return false;  // "//"
    start = slash + 1;
  }
  return true;
}

}  // namespace cardtable::http
