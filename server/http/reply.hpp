// The HTTP layer's own replies: requests answered before any handler runs,
// the canonical form of paths, and the Date header.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace cardtable::http {

// The canonical form of a path: "" becomes "/", a leading "/" is added, runs
// of slashes collapse, "." segments go, ".." removes the segment before it
// (never above the root), and a trailing slash stays only if it was there.
std::string canonicalPath(std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate, RFC 7231).
std::string httpDate(std::time_t when);

// A reply the HTTP layer makes itself, and whether the connection closes after it.
struct OwnReply {
  std::string bytes;
  bool close = false;
};

// The reply for a request that never reaches the handler (OPTIONS *, another
// method with *, a path that is not canonical, CONNECT host:port, an Expect
// other than 100-continue), or nullopt when the handler takes it.
std::optional<OwnReply> ownReply(const Request& request, std::string_view date);

// "HTTP/1.0" or "HTTP/1.1" for the request's version.
std::string_view statusLineVersion(const Request& request);

}  // namespace cardtable::http
