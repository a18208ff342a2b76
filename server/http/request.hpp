// HTTP/1.x request heads (RFC 7230): finding the end of a head in a byte
// stream, parsing it, and the kinds of head that cannot be served, with
// their statuses and texts (http/reply.hpp makes their replies). Nothing
// here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardtable::http {

// Request line and header lines may take this many bytes.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;

struct Header {
  std::string_view name;
  std::string_view value;  // without surrounding blanks and tabs
};

enum class BodyKind : std::uint8_t { None, Length, Chunked };

// A parsed head. The views point into the bytes given to parseHead.
struct Request {
  std::string_view method;
  std::string_view target;         // as written in the request line
  std::string_view path;           // path part of the target ("" for "*" and authority form)
  std::string_view query;          // after the first "?", without it
  int versionMinor = 1;            // HTTP/1.<minor>
  std::vector<Header> headers;     // every header line, in order
  bool keepAlive = true;           // the connection may serve another request afterwards
  bool closeRequested = false;     // a "close" token in Connection
  BodyKind body = BodyKind::None;  // None also for "Content-Length: 0"
  std::uint64_t contentLength = 0;
  std::optional<std::string_view> expect;  // the Expect header, if any
};

// Finds where a head ends in a growing buffer. Feed it the whole buffer each
// time; it resumes where it stopped. A blank line ends the head (CRLF or a
// bare LF ends a line); empty lines before the request line are skipped but
// belong to the head and count toward maxHeadBytes. The final blank line
// does not count. Done and TooLarge are final until reset().
class HeadFinder {
 public:
  enum class Status : std::uint8_t { More, Done, TooLarge };
  Status feed(std::string_view buffer);
  // After Done: the head's length, the blank line included.
  std::size_t length() const { return length_; }
  void reset() { *this = HeadFinder{}; }

 private:
  std::size_t scanned_ = 0;    // bytes already searched for a line feed
  std::size_t lineStart_ = 0;  // where the current line begins
  std::size_t length_ = 0;
  std::uint8_t state_ = 0;
};

// Why a head cannot be served. Each is answered with its status and text
// on a connection that then closes.
enum class Refusal : std::uint8_t {
  Malformed,                    // 400: request line, header line or Content-Length
  UnsupportedVersion,           // 400: an HTTP major version other than 1
  InvalidHeaderName,            // 400: a header line whose name is no token
  InvalidHeaderValue,           // 400: a control byte in a header value
  MissingHost,                  // 400: HTTP/1.1 without Host
  TooManyHosts,                 // 400
  MalformedHost,                // 400
  UnsupportedTransferEncoding,  // 501: anything but one "chunked"
  HeadTooLarge,                 // 431: over maxHeadBytes
  OverBudget,                   // 503: unfinished, with the process at its memory budget
};

// The refusal's status code and reason phrase ("400 Bad Request").
std::string_view status(Refusal refusal);
// Its text, the body of its reply ("400 Bad Request: missing required Host header").
std::string_view text(Refusal refusal);

// Parses a complete head (as delimited by HeadFinder, leading empty lines
// included). Bytes after the blank line that ends the head are not read.
std::expected<Request, Refusal> parseHead(std::string_view head);

}  // namespace cardtable::http
