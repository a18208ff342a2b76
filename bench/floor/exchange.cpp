// The upgrade head, the 101 answer, the client frames and their answers of
// cardtable-floor.
#include "floor/exchange.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

namespace cardtable::floorserver {
namespace {

// Turns a client's bytes into the bytes that answer them, with no socket in sight. readHead is
// asked until it yields a key, appendSwitching answers that key, and the bytes behind the head go
// to takeFrames, which unmasks whole frames in place and appends the answers to the caller's
// string. Bytes not consumed are reported through a length, and the caller presents them again
// with more behind them. The only state kept between calls is the ID counter inside Replies.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view keyHeader = "sec-websocket-key";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `name` is folded, so `wanted` has to be lower case already, as keyHeader is.
bool namedIgnoringCase(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(name[i]) != wanted[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A server frame: FIN and the opcode, the payload's length in one byte.
void appendControl(std::string& out, std::uint8_t opcode, std::string_view payload) {
  out += static_cast<char>(0x80 | opcode);
  // A single byte states lengths up to 125. takeFrames keeps to that by refusing longer control
  // frames before it echoes one.
  out += static_cast<char>(payload.size());
  out += payload;
}

void appendCloseCode(std::string& out, std::uint16_t code) {
  // The code goes out high byte first: 1002 is 0x03ea and becomes 03 ea.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  appendControl(out, 8, {payload, 2});
}

// XOR undoes itself, so a second pass would mask the payload again. takeFrames therefore calls
// this only for a frame that is whole and about to be counted as taken.
void unmask(char* payload, std::size_t length, const char* key) {
  for (std::size_t i = 0; i < length; ++i) payload[i] ^= key[i & 3];
}

}  // namespace

Head readHead(std::string_view bytes) {
  Head head;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() > maxHead) head.status = Head::Status::Bad;
    return head;
  }
  head.length = end + 4;
  head.status = Head::Status::Bad;
  // The request line, then one header a line.
  std::size_t at = bytes.find("\r\n") + 2;
  // The last header's own line break ends at end + 2, so each find in the loop succeeds. Without
  // headers `at` starts there and the loop is skipped.
  while (at < end + 2) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    const std::string_view line = bytes.substr(at, lineEnd - at);
    at = lineEnd + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !namedIgnoringCase(line.substr(0, colon), keyHeader)) continue;
    // The key is a view into `bytes` and lasts only as long as that buffer does. The first key
    // header decides, even when its value is empty.
    head.key = trimmed(line.substr(colon + 1));
    if (!head.key.empty()) head.status = Head::Status::Upgrade;
    break;
  }
  return head;
}

void appendSwitching(std::string& out, std::string_view key) {
  // Keys of the usual size are joined on the stack.
  char local[128];
  std::string heap;
  char* joined = local;
  const std::size_t length = key.size() + acceptGuid.size();
  // The GUID takes 36 bytes, so keys of up to 92 bytes stay on the stack.
  if (length > sizeof local) {
    heap.resize(length);
    joined = heap.data();
  }
  std::memcpy(joined, key.data(), key.size());
  std::memcpy(joined + key.size(), acceptGuid.data(), acceptGuid.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined), length, digest);
  unsigned char accept[29];  // 28 characters and EVP_EncodeBlock's NUL
  EVP_EncodeBlock(accept, digest, sizeof digest);
  out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out.append(reinterpret_cast<const char*>(accept), 28);
  out += "\r\n\r\n";
}

Replies::Replies(unsigned thread) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", thread);
  std::string payload = R"({"type":"game.init.result","data":{"gameID":")";
  payload.append(id, 36);
  // The text before the ID is 45 bytes, the ID 36 and this tail 4: together the 85 that frame_ has
  // room for after its two header bytes. A change to the text has to change frameBytes with it.
  payload += "\"}}\n";
  frame_[0] = static_cast<char>(0x81);
  frame_[1] = static_cast<char>(payload.size());
  std::memcpy(frame_.data() + 2, payload.data(), payload.size());
}

// Counts first and copies afterwards, so the first reply carries 1. The frame is edited in place,
// with an 'f' turning to '0' and carrying to the left: an ID ending in 0f becomes one ending in
// 10.
void Replies::append(std::string& out) {
  // The last twelve hexadecimal digits of the ID count up.
  char* digit = frame_.data() + frameBytes - 5;
  for (int i = 0; i < 12; ++i, --digit) {
    if (*digit == 'f') {
      *digit = '0';
      continue;
    }
    *digit = *digit == '9' ? 'a' : static_cast<char>(*digit + 1);
    break;
  }
  out.append(frame_.data(), frame_.size());
}

Taken takeFrames(std::span<char> bytes, std::string& out, Replies& replies) {
  Taken taken;
  while (bytes.size() - taken.length >= 2) {
    char* frame = bytes.data() + taken.length;
    const std::size_t left = bytes.size() - taken.length;
    const auto b0 = static_cast<unsigned char>(frame[0]);
    const auto b1 = static_cast<unsigned char>(frame[1]);
    const unsigned opcode = b0 & 0x0f;
    const bool control = opcode >= 8;
    std::uint64_t length = b1 & 0x7f;
    const bool allowed = (opcode <= 2 || (opcode >= 8 && opcode <= 10)) && (b0 & 0x70) == 0;
    // Two bytes are enough to refuse a frame, without waiting for the rest. The length is still
    // the raw 7-bit field here, so the markers 126 and 127 also count as too long for a control
    // frame.
    if (!allowed || !(b1 & 0x80) || (control && (length > 125 || !(b0 & 0x80)))) {
      appendCloseCode(out, 1002);
      taken.close = true;
      return taken;
    }
    std::size_t header = 2;
    if (length >= 126) {
      // 126 announces two length bytes and 127 eight, high byte first: fe 00 c8 gives a length of
      // 200 and a header of 4 bytes before the key.
      header += length == 126 ? 2 : 8;
      if (left < header) break;
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
    }
    // Refusing on the header alone bounds what a caller has to carry, and keeps a huge 64-bit
    // length out of the sums below.
    if (length > maxPayload) {
      appendCloseCode(out, 1009);
      taken.close = true;
      return taken;
    }
    if (left < header + 4 + length) break;
    char* payload = frame + header + 4;
    unmask(payload, length, frame + header);
    taken.length += header + 4 + length;
    const std::string_view text(payload, length);
    if (opcode == 1 && text.find("game.init") != std::string_view::npos) replies.append(out);
    if (opcode == 9) appendControl(out, 10, text);
    if (opcode == 8) {
      appendControl(out, 8, text.substr(0, text.size() < 2 ? 0 : 2));
      taken.close = true;
      return taken;
    }
  }
  return taken;
}

}  // namespace cardtable::floorserver
