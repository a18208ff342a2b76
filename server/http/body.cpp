// Skipping request bodies: a fixed length, or the chunked coding of
// RFC 7230 section 4.1 (chunk sizes, extensions, trailers), read as a byte
// stream in pieces of any size with constant state.
#include "http/body.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"

namespace cardtable::http {

namespace {

enum ChunkState : std::uint8_t {
  sizeStart,    // before the first hex digit of a chunk size
  sizeDigits,   // in the hex digits
  sizeBlanks,   // blanks after the size
  extension,    // after ";" up to the line end
  sizeLf,       // CR seen at the end of the size line
  data,         // in chunk data
  dataEnd,      // CRLF (or LF) after chunk data
  dataLf,       // CR seen after chunk data
  lineStart,    // start of a trailer line, or of the final empty line
  trailerLine,  // inside a trailer field line
  trailerLf,    // CR seen at the end of a trailer line
  finalLf,      // CR seen on the final empty line
  done,
  failed,
};

// Bounds on the bytes a chunk-size line and the trailer section may take;
// beyond them the body is refused rather than read on forever.
constexpr std::uint32_t maxSizeLineBytes = 4096;
constexpr std::uint32_t maxTrailerBytes = 65536;

using ascii::hexValue;
using ascii::isBlank;
using ascii::isFieldControl;

}  // namespace

BodySkipper::BodySkipper(const Request& request)
    : kind_(request.body), remaining_(request.body == BodyKind::Length ? request.contentLength : 0) {
  if (kind_ == BodyKind::Chunked) state_ = sizeStart;
}

void BodySkipper::endSizeLine() {
  state_ = remaining_ == 0 ? lineStart : data;
  lineBytes_ = 0;
}

BodySkipper::Status BodySkipper::feed(std::string_view input, std::size_t& used) {
  used = 0;
  if (kind_ != BodyKind::Chunked) {
    const std::uint64_t take = std::min<std::uint64_t>(remaining_, input.size());
    remaining_ -= take;
    used = static_cast<std::size_t>(take);
    return remaining_ == 0 ? Status::Done : Status::More;
  }

  std::size_t i = 0;
  const auto fail = [&] {
    state_ = failed;
    used = i;
    return Status::Error;
  };
  // Chunk-size lines end with CRLF or a bare LF, like the head.
  while (i < input.size()) {
    if (state_ == data) {
      const std::uint64_t take = std::min<std::uint64_t>(remaining_, input.size() - i);
      remaining_ -= take;
      i += static_cast<std::size_t>(take);
      if (remaining_ == 0) state_ = dataEnd;
      continue;
    }
    if (state_ == done) break;
    if (state_ == failed) return fail();

    const char c = input[i++];
    switch (state_) {
      case sizeStart:
      case sizeDigits: {
        const int digit = hexValue(c);
        if (digit < 0 && state_ == sizeStart) return fail();  // a size begins with a hex digit
        if (digit >= 0) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail();
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
          state_ = sizeDigits;
        } else if (isBlank(c)) {
          state_ = sizeBlanks;
        } else if (c == ';') {
          state_ = extension;
        } else if (c == '\r') {
          state_ = sizeLf;
        } else if (c == '\n') {
          endSizeLine();
          continue;
        } else {
          return fail();
        }
        break;
      }
      case sizeBlanks:
        if (c == ';') {
          state_ = extension;
        } else if (c == '\r') {
          state_ = sizeLf;
        } else if (c == '\n') {
          endSizeLine();
          continue;
        } else if (!isBlank(c)) {
          return fail();
        }
        break;
      case extension:
        if (c == '\r') {
          state_ = sizeLf;
        } else if (c == '\n') {
          endSizeLine();
          continue;
        } else if (isFieldControl(c)) {
          return fail();
        }
        break;
      case sizeLf:
        if (c != '\n') return fail();
        endSizeLine();
        continue;
      case dataEnd:
        if (c == '\r') {
          state_ = dataLf;
        } else if (c == '\n') {
          state_ = sizeStart;
        } else {
          return fail();
        }
        continue;
      case dataLf:
        if (c != '\n') return fail();
        state_ = sizeStart;
        continue;
      case lineStart:
        if (c == '\r') {
          state_ = finalLf;
        } else if (c == '\n') {
          state_ = done;
          continue;
        } else if (isBlank(c) || isFieldControl(c) || c == ':') {
          return fail();  // neither a field line nor the final empty line
        } else {
          state_ = trailerLine;
        }
        break;
      case trailerLine:
        if (c == '\r') {
          state_ = trailerLf;
        } else if (c == '\n') {
          state_ = lineStart;
        } else if (isFieldControl(c)) {
          return fail();
        }
        break;
      case trailerLf:
        if (c != '\n') return fail();
        state_ = lineStart;
        break;
      case finalLf:
        if (c != '\n') return fail();
        state_ = done;
        continue;
      default: return fail();
    }
    // Bytes of the size line (lineBytes_ reset when it ends) or of the
    // trailer section (counted from the zero-size line on).
    ++lineBytes_;
    const bool inTrailers = state_ >= lineStart;
    if (lineBytes_ > (inTrailers ? maxTrailerBytes : maxSizeLineBytes)) return fail();
  }
  used = i;
  return state_ == done ? Status::Done : Status::More;
}

}  // namespace cardtable::http
