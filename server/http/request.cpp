// HTTP/1.x request heads (RFC 7230 sections 3 and 5): the head finder, the
// one-pass head parser, and the statuses and texts of refused heads.
#include "http/request.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"

namespace cardtable::http {

namespace {

enum FinderState : std::uint8_t { beforeRequestLine, inHead, finished, tooLarge };

using ascii::byteOf;
using ascii::isAlpha;
using ascii::isBlank;
using ascii::isDigit;
using ascii::isTokenChar;

// RFC 3986 host and port: reg-name (unreserved, sub-delims, pct-encoded),
// IP-literal in brackets, and the colon before the port.
constexpr ascii::ByteSet hostChars = ascii::byteSet("-._~!$&'()*+,;=:[]%", true);
// RFC 3986 scheme characters after the first letter.
constexpr ascii::ByteSet schemeChars = ascii::byteSet("+-.", true);

struct RefusalEntry {
  std::string_view status;
  std::string_view text;
};

// In the order of Refusal.
constexpr std::array<RefusalEntry, 10> refusals = {{
    {"400 Bad Request", "400 Bad Request"},
    {"400 Bad Request", "400 Bad Request: unsupported protocol version"},
    {"400 Bad Request", "400 Bad Request: invalid header name"},
    {"400 Bad Request", "400 Bad Request: invalid header value"},
    {"400 Bad Request", "400 Bad Request: missing required Host header"},
    {"400 Bad Request", "400 Bad Request: too many Host headers"},
    {"400 Bad Request", "400 Bad Request: malformed Host header"},
    {"501 Not Implemented", "Unsupported transfer encoding"},
    {"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
    {"503 Service Unavailable", "503 Service Unavailable: memory budget reached"},
}};

std::unexpected<Refusal> refuse(Refusal refusal) { return std::unexpected(refusal); }

enum class LineFault : std::uint8_t { none, malformed, version };

// Splits an absolute-form target (RFC 7230 section 5.3.2) into path and
// query; false when the target is not of that form.
bool splitAbsoluteForm(std::string_view target, Request& request) {
  if (target.empty() || !isAlpha(target.front())) return false;
  std::size_t i = 1;
  while (i < target.size() && schemeChars[byteOf(target[i])]) ++i;
  if (target.substr(i, 3) != "://") return false;
  i += 3;
  while (i < target.size() && target[i] != '/' && target[i] != '?') ++i;
  const std::string_view rest = target.substr(i);
  const std::size_t question = rest.find('?');
  request.path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    request.query = rest.substr(question + 1);
  }
  return true;
}

// "METHOD SP request-target SP HTTP-version" (RFC 7230 section 3.1.1), the
// line end already removed.
LineFault parseRequestLine(std::string_view line, Request& request) {
  std::size_t i = 0;
  while (i < line.size() && isTokenChar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return LineFault::malformed;
  request.method = line.substr(0, i);

  const std::size_t targetStart = ++i;
  std::size_t question = std::string_view::npos;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') break;
    if (byteOf(c) < 0x20 || byteOf(c) == 0x7F) return LineFault::malformed;
    if (c == '%') {
      if (i + 2 >= line.size() || !ascii::isHexDigit(line[i + 1]) || !ascii::isHexDigit(line[i + 2])) {
        return LineFault::malformed;
      }
    } else if (c == '?' && question == std::string_view::npos) {
      question = i;
    }
  }
  if (i == targetStart || i == line.size()) return LineFault::malformed;
  const std::string_view target = line.substr(targetStart, i - targetStart);
  request.target = target;

  if (target.front() == '/') {
    if (question == std::string_view::npos) {
      request.path = target;
    } else {
      request.path = line.substr(targetStart, question - targetStart);
      request.query = line.substr(question + 1, i - question - 1);
    }
  } else if (target == "*" || request.method == "CONNECT") {
    request.path = {};  // asterisk form, or authority form (host and port)
  } else if (!splitAbsoluteForm(target, request)) {
    return LineFault::malformed;
  }

  const std::string_view version = line.substr(i + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return LineFault::malformed;
  }
  if (version[5] != '1') return LineFault::version;
  request.versionMinor = version[7] - '0';
  return LineFault::none;
}

// 1*DIGIT without overflow.
bool parseLength(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool isValidHost(std::string_view host) {
  for (char c : host) {
    if (!hostChars[byteOf(c)]) return false;
  }
  return true;
}

// The empty lines that may come before the request line (RFC 7230 section
// 3.5), each a CRLF or a bare LF.
const char* skipEmptyLines(const char* p, const char* end) {
  while (p < end) {
    if (*p == '\n') {
      ++p;
    } else if (*p == '\r' && p + 1 < end && p[1] == '\n') {
      p += 2;
    } else {
      break;
    }
  }
  return p;
}

// The request line at `p`, read into `request`; returns where the header
// lines begin.
std::expected<const char*, Refusal> readRequestLine(const char* p, const char* end, Request& request) {
  const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  const char* lineEnd = found != nullptr ? static_cast<const char*>(found) : end;
  const char* next = lineEnd < end ? lineEnd + 1 : end;
  if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
  const LineFault fault = parseRequestLine(std::string_view(p, static_cast<std::size_t>(lineEnd - p)), request);
  if (fault == LineFault::malformed) return refuse(Refusal::Malformed);
  if (fault == LineFault::version) return refuse(Refusal::UnsupportedVersion);
  return next;
}

// What the header lines tell the checks on the head as a whole.
struct HeaderFacts {
  int hostLines = 0;
  std::string_view host;  // the first Host line's value
  int transferEncodingLines = 0;
  std::string_view transferEncoding;  // the first Transfer-Encoding line's value
  bool haveLength = false;
  std::uint64_t length = 0;
  bool closeToken = false;
  bool keepAliveToken = false;
};

// Whether the line at `p` is the blank line that ends the head.
bool atBlankLine(const char* p, const char* end) {
  return *p == '\n' || (*p == '\r' && (p + 1 == end || p[1] == '\n'));
}

// Notes what a header line says about the request: its host, expectation,
// connection tokens, length and transfer coding. False when a
// Content-Length is not a number, or differs from an earlier one.
bool noteHeader(std::string_view name, std::string_view value, Request& request, HeaderFacts& facts) {
  switch (name.size()) {
    case 4:
      if (ascii::equalsIgnoringCase(name, "host") && facts.hostLines++ == 0) facts.host = value;
      break;
    case 6:
      if (ascii::equalsIgnoringCase(name, "expect") && !request.expect) request.expect = value;
      break;
    case 10:
      if (ascii::equalsIgnoringCase(name, "connection")) {
        ascii::ListElements tokens(value);
        std::string_view token;
        while (tokens.next(token)) {
          if (ascii::equalsIgnoringCase(token, "close")) facts.closeToken = true;
          if (ascii::equalsIgnoringCase(token, "keep-alive")) facts.keepAliveToken = true;
        }
      }
      break;
    case 14:
      if (ascii::equalsIgnoringCase(name, "content-length")) {
        std::uint64_t lineLength = 0;
        if (!parseLength(value, lineLength) || (facts.haveLength && lineLength != facts.length)) return false;
        facts.haveLength = true;
        facts.length = lineLength;
      }
      break;
    case 17:
      if (ascii::equalsIgnoringCase(name, "transfer-encoding") && facts.transferEncodingLines++ == 0)
        facts.transferEncoding = value;
      break;
    default: break;
  }
  return true;
}

// The header line at `p` (RFC 7230 section 3.2): "name: value", the value
// without the blanks around it. Added to request.headers and noted in
// `facts`; returns where the next line begins.
std::expected<const char*, Refusal> readHeaderLine(const char* p, const char* end, Request& request,
                                                   HeaderFacts& facts) {
  if (isBlank(*p)) return refuse(Refusal::Malformed);  // obs-fold

  const char* const nameStart = p;
  while (p < end && isTokenChar(*p)) ++p;
  if (p == end || *p != ':' || p == nameStart) {
    // Not a field name: tell a bad name from a line without any colon.
    const void* lf = std::memchr(nameStart, '\n', static_cast<std::size_t>(end - nameStart));
    const char* lineEnd = lf != nullptr ? static_cast<const char*>(lf) : end;
    const bool hasColon = std::memchr(nameStart, ':', static_cast<std::size_t>(lineEnd - nameStart)) != nullptr;
    return refuse(hasColon ? Refusal::InvalidHeaderName : Refusal::Malformed);
  }
  const std::string_view name(nameStart, static_cast<std::size_t>(p - nameStart));
  ++p;  // the colon

  while (p < end && isBlank(*p)) ++p;
  const char* const valueStart = p;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\n') break;
    if (ascii::isFieldControl(c)) {
      if (c == '\r' && (p + 1 == end || p[1] == '\n')) break;
      return refuse(Refusal::InvalidHeaderValue);
    }
  }
  const char* valueEnd = p;
  while (valueEnd > valueStart && isBlank(valueEnd[-1])) --valueEnd;
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  const std::string_view value(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
  request.headers.push_back(Header{name, value});
  if (!noteHeader(name, value, request, facts)) return refuse(Refusal::Malformed);
  return p;
}

// The checks on the header lines taken together (RFC 7230 sections 3.3.3,
// 5.4 and 6.3), and what they decide: the body's framing and whether the
// connection may serve another request.
std::optional<Refusal> checkHeaders(const HeaderFacts& facts, Request& request) {
  if (facts.hostLines == 0 && request.versionMinor >= 1 && request.method != "CONNECT") return Refusal::MissingHost;
  if (facts.hostLines > 1) return Refusal::TooManyHosts;
  if (facts.hostLines == 1 && !isValidHost(facts.host)) return Refusal::MalformedHost;
  if (facts.transferEncodingLines > 0) {
    if (facts.transferEncodingLines > 1 || !ascii::equalsIgnoringCase(facts.transferEncoding, "chunked")) {
      return Refusal::UnsupportedTransferEncoding;
    }
    request.body = BodyKind::Chunked;
  } else if (facts.haveLength && facts.length > 0) {
    request.body = BodyKind::Length;
    request.contentLength = facts.length;
  }

  request.closeRequested = facts.closeToken;
  request.keepAlive = !facts.closeToken && (request.versionMinor >= 1 || facts.keepAliveToken);
  // Both framings at once is the shape of request smuggling through a proxy
  // that frames by the length: the connection closes after the reply
  // (RFC 9112 section 6.1).
  if (facts.transferEncodingLines > 0 && facts.haveLength) request.keepAlive = false;
  return std::nullopt;
}

}  // namespace

std::string_view status(Refusal refusal) { return refusals[static_cast<std::size_t>(refusal)].status; }

std::string_view text(Refusal refusal) { return refusals[static_cast<std::size_t>(refusal)].text; }

HeadFinder::Status HeadFinder::feed(std::string_view buffer) {
  if (state_ == finished) return Status::Done;
  if (state_ == tooLarge) return Status::TooLarge;
  // No head may end with a line feed beyond this point: the lines before
  // the blank line take at most maxHeadBytes, the blank line at most two.
  const std::size_t end = buffer.size() < maxHeadBytes + 2 ? buffer.size() : maxHeadBytes + 2;
  const char* const data = buffer.data();
  while (scanned_ < end) {
    const void* found = std::memchr(data + scanned_, '\n', end - scanned_);
    if (found == nullptr) {
      scanned_ = end;
      break;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    scanned_ = lf + 1;
    const std::size_t lineSize = lf - lineStart_;
    const bool empty = lineSize == 0 || (lineSize == 1 && data[lineStart_] == '\r');
    if (empty && state_ == inHead) {
      length_ = lf + 1;
      state_ = finished;
      return Status::Done;
    }
    if (lf + 1 > maxHeadBytes) {
      state_ = tooLarge;
      return Status::TooLarge;
    }
    if (!empty) state_ = inHead;
    lineStart_ = lf + 1;
  }
  if (end > maxHeadBytes) {
    // Only the start of the final blank line may lie beyond the limit.
    const std::size_t partial = end - lineStart_;
    const bool maybeBlankLine = state_ == inHead && (partial == 0 || (partial == 1 && data[lineStart_] == '\r'));
    if (!maybeBlankLine) {
      state_ = tooLarge;
      return Status::TooLarge;
    }
  }
  return Status::More;
}

std::expected<Request, Refusal> parseHead(std::string_view head) {
  const char* const end = head.data() + head.size();
  Request request;
  const auto headerLines = readRequestLine(skipEmptyLines(head.data(), end), end, request);
  if (!headerLines) return refuse(headerLines.error());

  HeaderFacts facts;
  request.headers.reserve(16);
  const char* p = *headerLines;
  while (p < end && !atBlankLine(p, end)) {
    const auto next = readHeaderLine(p, end, request, facts);
    if (!next) return refuse(next.error());
    p = *next;
  }

  if (const auto refusal = checkHeaders(facts, request)) return refuse(*refusal);
  return request;
}

}  // namespace cardtable::http
