// The byte streams of the hostile shapes.
#include "load/attacks.hpp"

#include <cstring>

#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

constexpr std::size_t mib = 1024 * 1024;
// Streams and repeated units are built to about this size, so that one
// send hands the kernel plenty.
constexpr std::size_t unitBytes = 1024 * 1024;

struct ShapeInfo {
  Shape shape;
  std::string_view name;
  std::string_view summary;
};

constexpr ShapeInfo shapes[] = {
    {Shape::Deep, "deep", "1 MiB messages nesting 9,999 arrays deep in a skipped member"},
    {Shape::Whitespace, "whitespace", "one endless frame of whitespace before any value"},
    {Shape::Pings, "pings", "back-to-back 125-byte pings, pongs read"},
    {Shape::Inits, "inits", "back-to-back game.init, replies read"},
    {Shape::Options, "options", "pipelined OPTIONS * requests, replies read"},
    {Shape::Rest, "rest", "{\"type\":\"x\"}, then 1 MiB more of the message in 1-byte frames, skipped"},
    {Shape::Body, "body", "a refused GET whose endless Content-Length body is skipped"},
    {Shape::Chunks, "chunks", "a refused GET whose endless body of 1-byte chunks is skipped"},
    {Shape::Linger, "linger", "bytes that keep coming after a Connection: close reply"},
};

void appendFrame(std::string& out, std::uint8_t first, std::string_view payload, std::uint32_t mask) {
  appendFrameHeader(out, first, payload.size(), mask);
  appendMaskedPayload(out, payload, mask);
}

// `piece` repeated until the text holds at least unitBytes.
std::string repeated(std::string_view piece) {
  std::string out;
  out.reserve(unitBytes + piece.size());
  while (out.size() < unitBytes) out += piece;
  return out;
}

std::string hostHeader(std::string_view hostForUri, std::uint16_t port) {
  return "Host: " + std::string(hostForUri) + ":" + std::to_string(port) + "\r\n";
}

}  // namespace

std::string_view shapeName(Shape shape) {
  for (const ShapeInfo& info : shapes) {
    if (info.shape == shape) return info.name;
  }
  return "?";
}

std::string_view shapeSummary(Shape shape) {
  for (const ShapeInfo& info : shapes) {
    if (info.shape == shape) return info.summary;
  }
  return "?";
}

std::optional<Shape> shapeNamed(std::string_view name) {
  for (const ShapeInfo& info : shapes) {
    if (info.name == name) return info.shape;
  }
  return std::nullopt;
}

std::string deepMessage(unsigned members, unsigned depth) {
  std::string out = R"({"type":"x")";
  out.reserve(out.size() + members * (6 + 2 * static_cast<std::size_t>(depth)) + 1);
  for (unsigned m = 0; m < members; ++m) {
    out += R"(,"zz":)";
    out.append(depth, '[');
    out.append(depth, ']');
  }
  out += '}';
  return out;
}

Attack makeAttack(Shape shape, std::string_view hostForUri, std::uint16_t port, std::uint32_t mask, std::uint64_t key0,
                  std::uint64_t key1) {
  constexpr std::uint8_t text = 0x81;          // FIN and opcode 1
  constexpr std::uint8_t textStart = 0x01;     // opcode 1, more to come
  constexpr std::uint8_t continuation = 0x00;  // opcode 0, more to come
  constexpr std::uint8_t lastContinuation = 0x80;
  constexpr std::uint8_t ping = 0x89;

  Attack attack;
  if (shape == Shape::Options || shape == Shape::Body || shape == Shape::Chunks || shape == Shape::Linger) {
    const std::string host = hostHeader(hostForUri, port);
    const std::string options = "OPTIONS * HTTP/1.1\r\n" + host + "\r\n";
    switch (shape) {
      case Shape::Options:
        attack.opening = options;
        attack.answer = "HTTP/1.1 200 ";
        attack.unit = repeated(options);
        break;
      case Shape::Body:
        // No upgrade headers: refused with 400, and the connection stays
        // open with the body to be skipped. 2^62 bytes never end.
        attack.opening = "GET / HTTP/1.1\r\n" + host + "Content-Length: 4611686018427387904\r\n\r\n";
        attack.answer = "HTTP/1.1 400 ";
        attack.unit = repeated("body");
        break;
      case Shape::Chunks:
        attack.opening = "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
        attack.answer = "HTTP/1.1 400 ";
        attack.unit = repeated("1\r\nx\r\n");
        break;
      default:
        attack.opening = "OPTIONS * HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
        attack.answer = "HTTP/1.1 200 ";
        attack.unit = repeated("more");
        break;
    }
    return attack;
  }

  WebSocketKey key;
  makeKey(key0, key1, key);
  const std::string_view keyText(key, sizeof key);
  AcceptValue accept;
  acceptFor(keyText, accept);
  attack.upgrade = true;
  attack.opening = upgradeRequest(hostForUri, port, keyText);
  attack.accept.assign(accept, sizeof accept);
  switch (shape) {
    case Shape::Deep: {
      // 52 members of 20,004 bytes: just under the 1 MiB a first value may take.
      const std::string message = deepMessage(52, 9999);
      appendFrame(attack.unit, text, message, mask);
      break;
    }
    case Shape::Whitespace:
      // One text frame of 2^62 bytes, its payload streamed; the unit is a
      // multiple of four bytes, so every repetition starts at the key's start.
      appendFrameHeader(attack.lead, text, std::uint64_t{1} << 62, mask);
      appendMaskedPayload(attack.unit, repeated(" \t\r\n"), mask);
      break;
    case Shape::Pings: {
      std::string one;
      appendFrame(one, ping, std::string(125, 'p'), mask);
      attack.unit = repeated(one);
      break;
    }
    case Shape::Inits: {
      std::string one;
      appendFrame(one, text, initRequest, mask);
      attack.unit = repeated(one);
      break;
    }
    default: {
      // The value ends after 12 bytes of the first frame; the server skips
      // the rest of that frame and then a megabyte of continuation frames
      // of one byte each, the costliest way to carry the bytes.
      std::string first = R"({"type":"x"})";
      first.resize(64 * 1024, 'x');
      appendFrame(attack.unit, textStart, first, mask);
      while (attack.unit.size() < mib) appendFrame(attack.unit, continuation, "x", mask);
      appendFrame(attack.unit, lastContinuation, "x", mask);
      break;
    }
  }
  return attack;
}

}  // namespace cardtable::bench
