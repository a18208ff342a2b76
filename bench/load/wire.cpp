// Handshake, client frames, server frame parsing and reply checks of the
// load tool.
#include "load/wire.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "base/ascii.hpp"

namespace cardtable::bench {
namespace {

// Encodes what a WebSocket client sends and decodes what the server answers, working on
// caller-supplied buffers. A connection starts with a key and its expected accept value, which
// checkHandshake later compares with the response; its length tells where the first frame begins.
// The incremental parsers keep no state: they answer More until enough bytes are there, and the
// caller calls again from the same start with a longer buffer. Client frames share one masking
// routine, so the fixed-size writers and the appending functions agree byte for byte.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A comma-separated header value holds `token` (ASCII case folded).
bool holdsToken(std::string_view value, std::string_view token) {
  ascii::ListElements elements(value);
  std::string_view element;
  while (elements.next(element))
    if (ascii::equalsIgnoringCase(element, token)) return true;
  return false;
}

// The most significant byte comes first whatever the host's byte order, so 0xa1b2c3d4 goes out as
// a1 b2 c3 d4.
std::array<unsigned char, 4> maskKey(std::uint32_t mask) {
  return {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
          static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
}

// The payload masked with the key, from the key's first byte.
void maskBytes(char* out, std::string_view payload, std::uint32_t mask) {
  const auto key = maskKey(mask);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes, and since XOR undoes itself the same step also unmasks.
    out[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i & 3]);
  }
}

// The masking key, then the masked payload.
void maskInto(char* out, std::string_view payload, std::uint32_t mask) {
  const auto key = maskKey(mask);
  std::memcpy(out, key.data(), key.size());
  maskBytes(out + key.size(), payload, mask);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void makeKey(std::uint64_t random0, std::uint64_t random1, WebSocketKey& key) {
  unsigned char bytes[16];
  std::memcpy(bytes, &random0, 8);
  std::memcpy(bytes + 8, &random1, 8);
  unsigned char encoded[25];  // EVP_EncodeBlock adds a terminating NUL
  EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  // Sixteen bytes encode to 24 characters ending in "=="; the NUL is left behind, so the key has
  // to be read by its size and not as a C string.
  std::memcpy(key, encoded, sizeof key);
}

void acceptFor(std::string_view key, AcceptValue& accept) {
  // Keys of the usual size are joined on the stack; longer ones on the heap.
  std::array<char, 128> local;
  std::string heap;
  char* joined = local.data();
  // A 24-character key and the 36-character GUID make 60 bytes; the heap is needed only for keys
  // longer than 92.
  const std::size_t length = key.size() + acceptGuid.size();
  if (length > local.size()) {
    heap.resize(length);
    joined = heap.data();
  }
  std::memcpy(joined, key.data(), key.size());
  std::memcpy(joined + key.size(), acceptGuid.data(), acceptGuid.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(joined, length, digest, &digestLength, EVP_sha1(), nullptr);
  unsigned char encoded[29];  // 20 bytes give 28 characters and a NUL
  EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  std::memcpy(accept, encoded, sizeof accept);
}

void keyedRequest(std::string& out, std::string_view head, std::uint64_t random0, std::uint64_t random1,
                  AcceptValue& accept) {
  WebSocketKey key;
  makeKey(random0, random1, key);
  const std::string_view keyText(key, sizeof key);
  acceptFor(keyText, accept);
  // Assigning replaces what an earlier request left in the string while letting it reuse its
  // storage.
  out.assign(head);
  out.append(keyText);
  out.append("\r\n\r\n");
}

std::string upgradeRequest(std::string_view hostForUri, std::uint16_t port, std::string_view key) {
  std::string out;
  out.reserve(200);
  out += "GET / HTTP/1.1\r\nHost: ";
  out += hostForUri;
  out += ':';
  out += std::to_string(port);
  out +=
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ";
  out += key;
  out += "\r\n\r\n";
  return out;
}

HandshakeResult checkHandshake(std::string_view received, std::string_view accept) {
  using Status = HandshakeResult::Status;
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without this limit a peer that never sends the blank line would keep the caller reading for
    // more.
    if (received.size() > 8192) return {Status::Bad, 0, "handshake response head too large"};
    return {};
  }
  const std::size_t length = end + 4;
  // Keeping the last header's CRLF but not the blank line's lets the loop below find a line end
  // every time and stop when the head is empty.
  std::string_view head = received.substr(0, end + 2);  // every line ends with CRLF

  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // The blank after 101 matters: it admits a reason phrase but not a longer number such as 1010.
  if (!statusLine.starts_with("HTTP/1.1 101 ") && statusLine != "HTTP/1.1 101") {
    return {Status::Bad, 0, "handshake status is not 101"};
  }
  head.remove_prefix(lineEnd + 2);

  bool upgrade = false;
  bool connection = false;
  bool accepted = false;
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {Status::Bad, 0, "malformed header line in handshake"};
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = ascii::trimBlanks(line.substr(colon + 1));
    if (ascii::equalsIgnoringCase(name, "upgrade")) {
      upgrade = upgrade || ascii::equalsIgnoringCase(value, "websocket");
    } else if (ascii::equalsIgnoringCase(name, "connection")) {
      connection = connection || holdsToken(value, "upgrade");
    } else if (ascii::equalsIgnoringCase(name, "sec-websocket-accept")) {
      // A second accept header is refused even when it repeats the right value, while repeated
      // Upgrade or Connection lines are merely combined.
      if (accepted || value != accept) return {Status::Bad, 0, "wrong Sec-WebSocket-Accept"};
      accepted = true;
    }
  }
  if (!upgrade) return {Status::Bad, 0, "handshake without Upgrade: websocket"};
  if (!connection) return {Status::Bad, 0, "handshake without Connection: upgrade"};
  if (!accepted) return {Status::Bad, 0, "handshake without Sec-WebSocket-Accept"};
  return {Status::Ok, length, {}};
}

void appendFrameHeader(std::string& out, std::uint8_t first, std::uint64_t length, std::uint32_t mask) {
  out += static_cast<char>(first);
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce 2 or 8 more bytes. A
  // length of 300 becomes 0xfe, 0x01, 0x2c, with the mask bit set in the first of them.
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  }
  const auto key = maskKey(mask);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
}

void appendMaskedPayload(std::string& out, std::string_view payload, std::uint32_t mask) {
  const std::size_t at = out.size();
  out.resize(at + payload.size());
  maskBytes(out.data() + at, payload, mask);
}

void appendMaskedFrame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t mask) {
  appendFrameHeader(out, static_cast<std::uint8_t>(0x80 | (opcode & 0x0f)), payload.size(), mask);
  appendMaskedPayload(out, payload, mask);
}

void writeRequestFrame(char* out, std::uint32_t mask) {
  out[0] = static_cast<char>(0x81);
  // The one-byte length holds because the request is 20 bytes, below 126; a longer initRequest
  // would need the extended form and a larger requestFrameBytes.
  out[1] = static_cast<char>(0x80 | initRequest.size());
  maskInto(out + 2, initRequest, mask);
}

void writeCloseFrame(char* out, std::uint32_t mask) {
  out[0] = static_cast<char>(0x88);
  out[1] = static_cast<char>(0x80 | goingAwayPayload.size());
  maskInto(out + 2, goingAwayPayload, mask);
}

ServerFrame parseServerFrame(std::string_view bytes, std::size_t maxPayload) {
  using Status = ServerFrame::Status;
  if (bytes.size() < 2) return {};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  ServerFrame frame;
  // Both flag checks need only the first two bytes, so a bad frame is refused before its length or
  // payload arrives.
  if ((b0 & 0x70) != 0) return {.status = Status::Bad, .why = "server frame with reserved bits set"};
  if ((b1 & 0x80) != 0) return {.status = Status::Bad, .why = "masked server frame"};
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0f;
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7f;
  if (length == 126) {
    header = 4;
    if (bytes.size() < header) return {};
    length =
        (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[2])) << 8) | static_cast<unsigned char>(bytes[3]);
  } else if (length == 127) {
    header = 10;
    if (bytes.size() < header) return {};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  }
  // Checking the limit before waiting for the payload refuses a huge declared length at once: 82
  // 7e 10 01 declares 4097 and fails the default limit with no payload byte received.
  if (length > maxPayload) return {.status = Status::Bad, .why = "server frame too large"};
  // The header is known to be present here, so the subtraction cannot wrap.
  if (bytes.size() - header < length) return {};
  frame.status = Status::Frame;
  // The payload is a view into the caller's buffer and is valid only while those bytes stay in
  // place.
  frame.payload = bytes.substr(header, length);
  frame.length = header + length;
  return frame;
}

std::uint16_t closeCode(std::string_view payload) {
  if (payload.size() < 2) return 1005;
  // Going through unsigned char keeps bytes above 0x7f from turning negative: 03 f5 gives 3 * 256
  // + 245 = 1013.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

std::string describeClose(std::string_view payload) {
  if (payload.size() < 2) return "a close frame without a code";
  return "close code " + std::to_string(closeCode(payload));
}

unsigned statusCode(std::string_view head) {
  const std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return 0;
  const std::string_view line = head.substr(0, end);
  // "HTTP/1.x NNN" and then a blank and the reason, or nothing.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return 0;
  // A thirteenth character other than a blank means the code has more than three digits, as in
  // "5030".
  if (line.size() > 12 && line[12] != ' ') return 0;
  unsigned code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return code;
}

bool isInitReply(std::string_view payload) {
  // The size is compared first, so prefix and suffix cannot overlap and exactly 36 characters lie
  // between them.
  if (payload.size() != replyBytes || !payload.starts_with(replyPrefix) || !payload.ends_with(replySuffix)) {
    return false;
  }
  const std::string_view uuid = payload.substr(replyPrefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !isLowerHex(uuid[i])) return false;
  }
  // Version 4 in the high nibble of byte 6; variant 10 in the top bits of byte 8.
  const char variant = uuid[19];
  // Index 14 opens the third group and index 19 the fourth, so the version and variant digits
  // stand right after a hyphen.
  return uuid[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace cardtable::bench
