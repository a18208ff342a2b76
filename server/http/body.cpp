// Skipping request bodies: a fixed length, or the chunked coding of
// RFC 9112 section 7.1 (chunk sizes, extensions, trailers), read as a byte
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

// The steps of the chunked coding, in the order of its grammar (RFC 9112
// section 7.1). They work on a copy of the skipper's state, made for each
// piece fed, which the compiler keeps in registers. Each step takes one
// byte of its part of the body; a byte that cannot be there fails the body.
struct Chunks {
  std::uint8_t state;
  std::uint64_t remaining;  // the chunk size as it is read, then its bytes left
  std::uint32_t lineBytes;  // of the size line, or of the trailer section

  void fail() { state = failed; }
  // Every byte of a size line counts toward its bound but the LF that ends it.
  void countSizeLineByte() {
    if (++lineBytes > maxSizeLineBytes) fail();
  }
  // The trailer section counts from the zero-size line on, the field lines'
  // line ends included, up to the LF that ends the body.
  void countTrailerByte() {
    if (++lineBytes > maxTrailerBytes) fail();
  }

  // chunk-size = 1*HEXDIG, then blanks before the extension or the line end.
  void readSize(char c) {
    const int digit = hexValue(c);
    if (digit >= 0 && state != sizeBlanks) {
      if (remaining > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail();
      remaining = (remaining << 4) | static_cast<std::uint64_t>(digit);
      state = sizeDigits;
      return countSizeLineByte();
    }
    if (state == sizeStart) return fail();  // a size begins with a hex digit
    if (isBlank(c)) {
      state = sizeBlanks;
      return countSizeLineByte();
    }
    if (c == ';') {
      state = extension;
      return countSizeLineByte();
    }
    endSizeLine(c);
  }

  // chunk-ext: anything but a control byte, up to the line end.
  void readExtension(char c) {
    if (!isFieldControl(c)) return countSizeLineByte();
    endSizeLine(c);
  }

  // The size line ends with CRLF or a bare LF, like the head's lines; its
  // data follows, or the trailer section after a size of zero.
  void endSizeLine(char c) {
    if (c == '\r' && state != sizeLf) {
      state = sizeLf;
      return countSizeLineByte();
    }
    if (c != '\n') return fail();
    state = remaining == 0 ? lineStart : data;
    lineBytes = 0;
  }

  // chunk-data: as many of the `available` bytes as belong to it; returns
  // how many.
  std::size_t skipData(std::size_t available) {
    const std::uint64_t take = std::min<std::uint64_t>(remaining, available);
    remaining -= take;
    if (remaining == 0) state = dataEnd;
    return static_cast<std::size_t>(take);
  }

  // CRLF or a bare LF after the data; the next size line follows.
  void endData(char c) {
    if (c == '\r' && state == dataEnd) {
      state = dataLf;
    } else if (c == '\n') {
      state = sizeStart;
    } else {
      fail();
    }
  }

  // trailer-section: field lines (a name first, no obs-fold, no control
  // byte in the value), each ended by CRLF or a bare LF.
  void readTrailer(char c) {
    switch (state) {
      case lineStart:
        if (isBlank(c) || isFieldControl(c) || c == ':') return fail();
        state = trailerLine;
        break;
      case trailerLine:
        if (c == '\r') {
          state = trailerLf;
        } else if (c == '\n') {
          state = lineStart;
        } else if (isFieldControl(c)) {
          return fail();
        }
        break;
      default:  // trailerLf
        if (c != '\n') return fail();
        state = lineStart;
        break;
    }
    countTrailerByte();
  }

  // The empty line that ends the body, CRLF or a bare LF; the body ends
  // with its LF, which is not counted.
  void endBody(char c) {
    if (c == '\r' && state == lineStart) {
      state = finalLf;
      return countTrailerByte();
    }
    if (c != '\n') return fail();
    state = done;
  }

  void step(char c) {
    switch (state) {
      case sizeStart:
      case sizeDigits:
      case sizeBlanks: return readSize(c);
      case extension: return readExtension(c);
      case sizeLf: return endSizeLine(c);
      case dataEnd:
      case dataLf: return endData(c);
      case lineStart: return c == '\r' || c == '\n' ? endBody(c) : readTrailer(c);
      case trailerLine:
      case trailerLf: return readTrailer(c);
      case finalLf: return endBody(c);
      default: return fail();
    }
  }

  // Takes what belongs to the body of `input`, up to and with the byte that
  // fails it; returns how many bytes that is.
  std::size_t feed(std::string_view input) {
    std::size_t i = 0;
    while (i < input.size() && state != done && state != failed) {
      if (state == data)
        i += skipData(input.size() - i);
      else
        step(input[i++]);
    }
    return i;
  }
};

}  // namespace

BodySkipper::BodySkipper(const Request& request)
    : kind_(request.body), remaining_(request.body == BodyKind::Length ? request.contentLength : 0) {
  if (kind_ == BodyKind::Chunked) state_ = sizeStart;
}

BodySkipper::Status BodySkipper::feed(std::string_view input, std::size_t& used) {
  if (kind_ != BodyKind::Chunked) {
    const std::uint64_t take = std::min<std::uint64_t>(remaining_, input.size());
    remaining_ -= take;
    used = static_cast<std::size_t>(take);
    return remaining_ == 0 ? Status::Done : Status::More;
  }
  Chunks chunks{state_, remaining_, lineBytes_};
  used = chunks.feed(input);
  state_ = chunks.state;
  remaining_ = chunks.remaining;
  lineBytes_ = chunks.lineBytes;
  // Once failed, the body refuses every byte fed to it: an empty piece
  // holds none to refuse.
  if (state_ == failed) return input.empty() ? Status::More : Status::Error;
  return state_ == done ? Status::Done : Status::More;
}

}  // namespace cardtable::http
