// Every HTTP reply but the 101 of an upgrade: those the HTTP layer makes
// without a handler (OPTIONS and other methods on "*", redirects to
// canonical paths, CONNECT to an authority, unmet expectations: RFC 7231
// sections 4.3.6, 4.3.7, 5.1.1, 6.4.2), the replies to refused heads, and
// the plain-text error replies of handlers.
#include "http/reply.hpp"

#include <array>
#include <charconv>
#include <string>

#include "base/ascii.hpp"
#include "http/path.hpp"

namespace cardtable::http {

namespace {

void appendNumber(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

// RFC 7230 section 6: the Connection line, where the request's version
// does not imply what happens after the reply, then the blank line that ends
// the head; true when the connection closes after the reply. `repeatClose`
// also states the "close" an HTTP/1.0 request asked for, as the layer's own
// replies do; a handler's error reply leaves it out.
bool appendConnectionAndEnd(std::string& out, const Request& request, bool repeatClose = true) {
  const bool close = !request.keepAlive;
  if (close && (request.versionMinor != 0 || (repeatClose && request.closeRequested))) {
    out += "Connection: close\r\n";
  } else if (!close && request.versionMinor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return close;
}

void appendStatus(std::string& out, const Request& request, std::string_view status) {
  out.append(statusLineVersion(request)).append(" ").append(status).append("\r\n");
}

void appendDateAndLength(std::string& out, std::string_view date, std::uint64_t length) {
  out.append("Date: ").append(date).append("\r\nContent-Length: ");
  appendNumber(out, length);
  out += "\r\n";
}

constexpr std::string_view anchorOpen = "<a href=\"";
constexpr std::string_view anchorClose = "\">Moved Permanently</a>.\n\n";

// The HTML escape of `c`, or empty when it stands for itself.
constexpr std::string_view htmlEscape(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

std::size_t htmlEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    const std::string_view escape = htmlEscape(c);
    if (!escape.empty()) size += escape.size() - 1;
  }
  return size;
}

// Appends the escape of text[from...] until `out` holds `limit` bytes or
// more; returns where it stopped.
std::size_t appendHtmlEscaped(std::string& out, std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t i = from;
  for (; i < text.size() && out.size() < limit; ++i) {
    const std::string_view escape = htmlEscape(text[i]);
    if (escape.empty())
      out += text[i];
    else
      out += escape;
  }
  return i;
}

OwnReply closingReply(const Request& request, std::string_view status, std::string_view date) {
  OwnReply reply;
  reply.close = true;
  appendStatus(reply.bytes, request, status);
  reply.bytes += "Connection: close\r\n";
  appendDateAndLength(reply.bytes, date, 0);
  reply.bytes += "\r\n";
  return reply;
}

OwnReply redirect(const Request& request, std::string_view date) {
  OwnReply reply;
  reply.location = canonicalPath(request.path);
  if (!request.query.empty()) reply.location.append("?").append(request.query);

  const bool get = request.method == "GET";
  const bool head = request.method == "HEAD";
  appendStatus(reply.bytes, request, "301 Moved Permanently");
  if (get || head) reply.bytes += "Content-Type: text/html; charset=utf-8\r\n";
  reply.bytes += "Location: ";
  reply.afterLocation = "\r\n";
  const std::size_t bodySize =
      get || head ? anchorOpen.size() + htmlEscapedSize(reply.location) + anchorClose.size() : 0;
  appendDateAndLength(reply.afterLocation, date, bodySize);
  reply.close = appendConnectionAndEnd(reply.afterLocation, request);
  reply.anchorBody = get;
  return reply;
}

OwnReply openReply(const Request& request, std::string_view status, std::string_view headers, std::string_view date,
                   std::string_view body, bool repeatClose = true) {
  OwnReply reply;
  reply.bytes.reserve(128 + headers.size() + body.size());
  appendStatus(reply.bytes, request, status);
  reply.bytes += headers;
  appendDateAndLength(reply.bytes, date, body.size());
  reply.close = appendConnectionAndEnd(reply.bytes, request, repeatClose);
  reply.bytes += body;
  return reply;
}

// The reason phrases of the statuses handlers refuse requests with.
std::string_view reasonPhrase(int status) { return status == 405 ? "Method Not Allowed" : "Bad Request"; }

constexpr std::string_view plainText = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view noSniff = "X-Content-Type-Options: nosniff\r\n";
constexpr std::string_view plainTextNoSniff =
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";

}  // namespace

bool ReplyPieces::next(std::string& piece) {
  constexpr std::size_t pieceBytes = std::size_t{64} * 1024;
  piece.clear();
  // The parts in order: bytes, location, afterLocation, then the anchor's
  // opening, the escaped location and its close.
  while (piece.size() < pieceBytes && part_ < 6) {
    std::string_view text;
    switch (part_) {
      case 0: text = reply_.bytes; break;
      case 1: text = reply_.location; break;
      case 2: text = reply_.afterLocation; break;
      case 3: text = reply_.anchorBody ? anchorOpen : std::string_view(); break;
      case 4:
        if (reply_.anchorBody)
          offset_ = appendHtmlEscaped(piece, reply_.location, offset_, pieceBytes);
        else
          offset_ = reply_.location.size();
        if (offset_ == reply_.location.size()) {
          ++part_;
          offset_ = 0;
        }
        continue;
      default: text = reply_.anchorBody ? anchorClose : std::string_view(); break;
    }
    const std::size_t n = std::min(text.size() - offset_, pieceBytes - piece.size());
    piece.append(text.substr(offset_, n));
    offset_ += n;
    if (offset_ == text.size()) {
      ++part_;
      offset_ = 0;
    }
  }
  return !piece.empty();
}

std::string replyBytes(const OwnReply& reply) {
  std::string all;
  std::string piece;
  ReplyPieces pieces(reply);
  while (pieces.next(piece)) all += piece;
  return all;
}

std::string_view statusLineVersion(const Request& request) {
  return request.versionMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
}

std::optional<OwnReply> ownReply(const Request& request, std::string_view date, bool full) {
  // An unmet expectation ends the exchange before the request is looked at.
  // An empty Expect value states no expectation.
  if (request.expect && !request.expect->empty() && !ascii::equalsIgnoringCase(*request.expect, "100-continue")) {
    return closingReply(request, "417 Expectation Failed", date);
  }
  if (request.target == "*") {
    if (request.method == "OPTIONS") {
      if (full) return closingReply(request, "503 Service Unavailable", date);
      return openReply(request, "200 OK", {}, date, {});
    }
    return closingReply(request, "400 Bad Request", date);
  }
  if (request.method == "CONNECT") {
    if (!request.target.empty() && request.target.front() != '/') {
      return openReply(request, "404 Not Found", plainTextNoSniff, date, "404 page not found\n");
    }
    return std::nullopt;
  }
  if (!isCanonicalPath(request.path)) return redirect(request, date);
  return std::nullopt;
}

OwnReply refusalReply(Refusal refusal) {
  constexpr std::string_view middle = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::string_view line = status(refusal);
  const std::string_view body = text(refusal);
  OwnReply reply;
  reply.close = true;
  reply.bytes.reserve(9 + line.size() + middle.size() + body.size());
  reply.bytes.append("HTTP/1.1 ").append(line).append(middle).append(body);
  return reply;
}

std::string errorReply(const Request& request, int status, std::string_view headers, std::string_view date) {
  const std::string_view phrase = reasonPhrase(status);
  std::string line = std::to_string(status);
  line.append(" ").append(phrase);
  std::string allHeaders;
  allHeaders.reserve(plainText.size() + headers.size() + noSniff.size());
  allHeaders.append(plainText).append(headers).append(noSniff);
  std::string body(phrase);
  body += '\n';
  return std::move(openReply(request, line, allHeaders, date, body, false).bytes);
}

}  // namespace cardtable::http
