// The client side of the cardtable protocol as the load tool speaks it: the
// upgrade request and the check of its answer (RFC 6455 section 4), masked
// client frames, the parse of the server's unmasked frames (section 5.2) and
// the check of a game.init reply. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cardtable::bench {

// The request every session sends, as one text message.
inline constexpr std::string_view initRequest = R"({"type":"game.init"})";
// A game.init reply: this prefix, a version 4 UUID, this suffix; 85 bytes.
inline constexpr std::string_view replyPrefix = R"({"type":"game.init.result","data":{"gameID":")";
inline constexpr std::string_view replySuffix = "\"}}\n";
inline constexpr std::size_t replyBytes = replyPrefix.size() + 36 + replySuffix.size();
// Close code 1001 (going away) as the payload of a close frame.
inline constexpr std::string_view goingAwayPayload = "\x03\xe9";

// Masked frames as this tool sends them: a text frame of initRequest and a
// close frame with code 1001.
inline constexpr std::size_t requestFrameBytes = 6 + initRequest.size();
inline constexpr std::size_t closeFrameBytes = 6 + goingAwayPayload.size();

// 16 random bytes in padded base64: a Sec-WebSocket-Key.
using WebSocketKey = char[24];
// base64(SHA-1(key + GUID)): the matching Sec-WebSocket-Accept, 28 characters.
using AcceptValue = char[28];

void makeKey(std::uint64_t random0, std::uint64_t random1, WebSocketKey& key);
// Computes the accept value for `key` with OpenSSL's SHA-1 and base64.
void acceptFor(std::string_view key, AcceptValue& accept);

// An upgrade request under a fresh key made of two random draws, into `out`:
// `head` (the request up to the key's value), the key and the blank line;
// and into `accept`, what the response must carry for it.
void keyedRequest(std::string& out, std::string_view head, std::uint64_t random0, std::uint64_t random1,
                  AcceptValue& accept);

// The upgrade request for path "/" on host:port (host as written in a URI:
// an IPv6 literal in brackets).
std::string upgradeRequest(std::string_view hostForUri, std::uint16_t port, std::string_view key);

struct HandshakeResult {
  enum class Status : std::uint8_t { More, Ok, Bad };
  Status status = Status::More;
  std::size_t length = 0;  // Ok: bytes of the response head, blank line included
  std::string_view why;    // Bad: what was wrong
};

// Checks the server's answer to an upgrade request in the bytes received so
// far: status 101, "Upgrade: websocket", a "Connection" holding "upgrade" and
// the expected accept value.
HandshakeResult checkHandshake(std::string_view received, std::string_view accept);

// Appends a masked client frame's header: the first byte as given (FIN,
// reserved bits, opcode), the payload length in its shortest form and the
// masking key.
void appendFrameHeader(std::string& out, std::uint8_t first, std::uint64_t length, std::uint32_t mask);
// Appends payload bytes masked as if they began at a multiple of four in
// the payload.
void appendMaskedPayload(std::string& out, std::string_view payload, std::uint32_t mask);
// Appends a masked client frame (FIN set) with the given opcode and payload.
void appendMaskedFrame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t mask);
// Writes the masked frames of fixed size into `out`, which must have room.
void writeRequestFrame(char* out, std::uint32_t mask);
void writeCloseFrame(char* out, std::uint32_t mask);

struct ServerFrame {
  enum class Status : std::uint8_t { More, Frame, Bad };
  Status status = Status::More;
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string_view payload;
  std::size_t length = 0;  // Frame: bytes of the whole frame
  std::string_view why;    // Bad: what was wrong
};

// Parses one server frame at the start of `bytes`. Server frames carry no
// mask and no reserved bits; payloads larger than maxPayload are refused.
ServerFrame parseServerFrame(std::string_view bytes, std::size_t maxPayload = 4096);

// The code of a close frame's payload (RFC 6455 section 7.1.5): its first
// two bytes, big-endian; 1005 (no code) when it has fewer.
std::uint16_t closeCode(std::string_view payload);
// "close code N" or "a close frame without a code", for reports.
std::string describeClose(std::string_view payload);

// The status code of an HTTP/1.x response's status line at the start of
// `head`; 0 when the line is not complete or not a status line.
unsigned statusCode(std::string_view head);

// A game.init reply payload: exactly replyBytes, the prefix, a lower-case
// UUID of version 4 with the RFC 4122 variant, the suffix.
bool isInitReply(std::string_view payload);

}  // namespace cardtable::bench
