// Every HTTP reply the server makes but the 101 of an upgrade: requests
// answered before any handler runs, refused heads, handlers' error replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace cardtable::http {

// A reply the HTTP layer makes itself, and whether the connection closes
// after it. A redirect repeats its location, in its Location header and,
// HTML-escaped, in the body of a GET; the location is kept once and those
// parts are made as the reply goes out (ReplyPieces), so that a long path
// held for a client that is slow to read costs no more than itself.
struct OwnReply {
  std::string bytes;          // the reply; for a redirect, what comes before the location
  std::string location;       // a redirect's location, then...
  std::string afterLocation;  // ...the rest of its head, then...
  bool anchorBody = false;    // ...for GET, a body of one anchor that links to the location
  bool close = false;
};

// The bytes of a reply in pieces of at most about 64 KiB, in order; a short
// reply is one piece.
class ReplyPieces {
 public:
  explicit ReplyPieces(OwnReply reply) : reply_(std::move(reply)) {}
  // The next piece into `piece`; false when the reply is all out.
  bool next(std::string& piece);

 private:
  OwnReply reply_;
  int part_ = 0;
  std::size_t offset_ = 0;
};

// The whole reply at once.
std::string replyBytes(const OwnReply& reply);

// The reply for a request that never reaches the handler (OPTIONS *, another
// method with *, a path that is not canonical, CONNECT host:port, an Expect
// other than 100-continue), or nullopt when the handler takes it. With
// `full` (the process is near its memory budget) OPTIONS * is answered 503
// Service Unavailable instead of 200, so that a load balancer whose health
// check asks it sends new clients elsewhere.
std::optional<OwnReply> ownReply(const Request& request, std::string_view date, bool full = false);

// The reply to a refused head (HTTP/1.1, whatever the request's version):
// its status, a text/plain body of its text, and the connection closes.
OwnReply refusalReply(Refusal refusal);

// A handler's reply refusing `request` with `status` (400 or 405): its
// reason phrase and a line feed as a text/plain body, `headers` (whole
// lines, which go between Content-Type and X-Content-Type-Options), Date
// `date` (IMF-fixdate), Content-Length, and a Connection line only where
// the keep-alive default of the request's version does not hold.
std::string errorReply(const Request& request, int status, std::string_view headers, std::string_view date);

// "HTTP/1.0" or "HTTP/1.1" for the request's version.
std::string_view statusLineVersion(const Request& request);

}  // namespace cardtable::http
