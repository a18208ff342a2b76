// Request paths in canonical form: the path a request is redirected to
// when it was written otherwise.
#pragma once

#include <string>
#include <string_view>

namespace cardtable::http {

// The canonical form of a path: "" becomes "/", a leading "/" is added, runs
// of slashes collapse, "." segments go, ".." removes the segment before it
// (never above the root), and a trailing slash stays only if it was there.
std::string canonicalPath(std::string_view path);

// Whether canonicalPath(path) == path, without building it.
bool isCanonicalPath(std::string_view path);

}  // namespace cardtable::http
