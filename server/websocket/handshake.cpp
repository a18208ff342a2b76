// The server's side of the WebSocket opening handshake (RFC 6455 section
// 4.2): the upgrade checks and their texts, the accept value and the 101
// reply.
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"

namespace cardtable::websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t acceptSize = 28;

// Whether `value` is a list of tokens (RFC 7230 section 7) that holds
// `token`. The line is given up at its first element that is no token: an
// empty one, or one with a separator.
bool lineHasToken(std::string_view value, std::string_view token) {
  ascii::ListElements elements(value);
  std::string_view element;
  while (elements.next(element)) {
    if (!ascii::isToken(element)) return false;
    if (ascii::equalsIgnoringCase(element, token)) return true;
  }
  return false;
}

// The texts for the log, in the order of UpgradeRefusal.
constexpr std::array<std::string_view, 5> refusalTexts = {
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header",
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header",
    "websocket: the client is not using the websocket protocol: request method is not GET",
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank",
};

// The digest is looked up once and each thread reuses one context: the
// one-shot SHA1() does both for every call.
const EVP_MD* sha1Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

void sha1(const unsigned char* data, std::size_t size, unsigned char* digest) {
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = sha1Digest();
  if (md && context && EVP_DigestInit_ex2(context.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), data, size) == 1 && EVP_DigestFinal_ex(context.get(), digest, nullptr) == 1)
    return;
  SHA1(data, size, digest);
}

// Writes the 28 characters of the accept value to `out`.
void writeAcceptValue(std::string_view key, char* out) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  std::array<unsigned char, 128> buffer;
  const std::size_t total = key.size() + acceptGuid.size();
  if (total <= buffer.size()) {
    std::memcpy(buffer.data(), key.data(), key.size());
    std::memcpy(buffer.data() + key.size(), acceptGuid.data(), acceptGuid.size());
    sha1(buffer.data(), total, digest);
  } else {
    std::string joined;
    joined.reserve(total);
    joined.append(key).append(acceptGuid);
    sha1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  }
  unsigned char encoded[acceptSize + 1];  // EVP_EncodeBlock adds a NUL
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  std::memcpy(out, encoded, acceptSize);
}

}  // namespace

void prepareHandshakes() {
  char accept[acceptSize];
  writeAcceptValue("dGhlIHNhbXBsZSBub25jZQ==", accept);
}

std::string_view text(UpgradeRefusal refusal) { return refusalTexts[static_cast<std::size_t>(refusal)]; }

int replyStatus(UpgradeRefusal refusal) { return refusal == UpgradeRefusal::NotGet ? 405 : 400; }

bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  for (const http::Header& header : request.headers) {
    if (ascii::equalsIgnoringCase(header.name, name) && lineHasToken(header.value, token)) return true;
  }
  return false;
}

std::expected<std::string_view, UpgradeRefusal> checkUpgrade(const http::Request& request) {
  if (!headerHasToken(request, "Connection", "upgrade")) return std::unexpected(UpgradeRefusal::NoConnectionUpgrade);
  if (!headerHasToken(request, "Upgrade", "websocket")) return std::unexpected(UpgradeRefusal::NoUpgradeWebsocket);
  if (request.method != "GET") return std::unexpected(UpgradeRefusal::NotGet);
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return std::unexpected(UpgradeRefusal::UnsupportedVersion);
  }
  for (const http::Header& header : request.headers) {
    if (!ascii::equalsIgnoringCase(header.name, "Sec-Websocket-Key")) continue;
    if (header.value.empty()) break;
    return header.value;
  }
  return std::unexpected(UpgradeRefusal::NoKey);
}

void appendSwitchingProtocols(std::string& out, std::string_view key) {
  constexpr std::string_view head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  constexpr std::string_view tail = "\r\n\r\n";
  char accept[acceptSize];
  writeAcceptValue(key, accept);
  out.reserve(out.size() + head.size() + acceptSize + tail.size());
  out.append(head).append(accept, acceptSize).append(tail);
}

}  // namespace cardtable::websocket
