// What cardtable-floor makes of a client's bytes, without I/O: the end of
// the upgrade request's head and its key, the 101 answer (RFC 6455 section
// 4.2.2), and the client's frames taken whole (section 5), each answered
// into an output buffer: a game.init reply, a pong, a close echo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardtable::floorserver {

// A head longer than this without its blank line is refused.
inline constexpr std::size_t maxHead = 8192;
// A client frame with a longer payload ends the connection (close 1009).
inline constexpr std::size_t maxPayload = 16384;
// The most bytes a frame not yet whole can hold: the longest header and payload.
inline constexpr std::size_t maxFrame = 14 + maxPayload;

struct Head {
  enum class Status : std::uint8_t { More, Upgrade, Bad };
  Status status = Status::More;
  std::size_t length = 0;  // Upgrade, Bad: bytes of the head, blank line included
  std::string_view key;    // Upgrade: the Sec-WebSocket-Key value, blanks trimmed
};

// The head at the start of `bytes`: More until its blank line has come (Bad
// past maxHead), Bad without a key.
Head readHead(std::string_view bytes);

// Appends the 101 answer with the accept value of `key`: 129 bytes.
void appendSwitching(std::string& out, std::string_view key);

// The answer to a head without a key; the connection then closes.
inline constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The game.init replies of one thread: one text frame whose game ID is a
// version 4 UUID made of the thread's number and a counter, 85 bytes of
// payload as the real server's.
class Replies {
 public:
  explicit Replies(unsigned thread);
  void append(std::string& out);

  static constexpr std::size_t frameBytes = 2 + 85;

 private:
  std::array<char, frameBytes> frame_{};
};

struct Taken {
  std::size_t length = 0;  // bytes of the whole frames taken
  bool close = false;      // the connection ends once the output is written
};

// Takes the whole frames at the start of `bytes`, unmasking their payloads
// in place, and appends their answers to `out`: a reply for each text frame
// that holds "game.init", a pong for each ping, for a close the echo of its
// code, after which nothing more is taken; close 1002 for a frame no client
// may send (unmasked, reserved bits or opcode, a control frame over 125
// bytes or not final), close 1009 for a payload over maxPayload. Other
// frames are dropped. A frame not yet whole is left at the end.
Taken takeFrames(std::span<char> bytes, std::string& out, Replies& replies);

}  // namespace cardtable::floorserver
