// The server's side of the WebSocket opening handshake (RFC 6455 section
// 4.2): the upgrade checks, the accept value and the replies.
#include "websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

namespace cardtable::websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t acceptSize = 28;

constexpr char foldAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares folding only A-Z to a-z.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAsciiLetter(a[i]) != foldAsciiLetter(b[i])) return false;
  }
  return true;
}

// RFC 7230 section 3.2.6: tchar is "!#$%&'*+-.^_`|~", DIGIT and ALPHA.
constexpr std::array<bool, 256> makeTcharTable() {
  std::array<bool, 256> table{};
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> tcharTable = makeTcharTable();

bool isTchar(char c) { return tcharTable[static_cast<unsigned char>(c)]; }

std::size_t skipBlanks(std::string_view value, std::size_t i) {
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  return i;
}

bool lineHasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  for (;;) {
    i = skipBlanks(value, i);
    const std::size_t start = i;
    while (i < value.size() && isTchar(value[i])) ++i;
    if (i == start) return false;
    const std::string_view element = value.substr(start, i - start);
    i = skipBlanks(value, i);
    if (i < value.size() && value[i] != ',') return false;
    if (equalsIgnoringAsciiCase(element, token)) return true;
    if (i == value.size()) return false;
    ++i;  // the comma
  }
}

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

namespace {

std::string_view reasonPhrase(int status) { return status == 405 ? "Method Not Allowed" : "Bad Request"; }

}  // namespace

bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  for (const http::Header& header : request.headers) {
    if (equalsIgnoringAsciiCase(header.name, name) && lineHasToken(header.value, token)) return true;
  }
  return false;
}

std::expected<std::string_view, UpgradeFailure> checkUpgrade(const http::Request& request) {
  if (!headerHasToken(request, "Connection", "upgrade")) {
    return std::unexpected(UpgradeFailure{
        400,
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
        "header"});
  }
  if (!headerHasToken(request, "Upgrade", "websocket")) {
    return std::unexpected(UpgradeFailure{
        400,
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
        "header"});
  }
  if (request.method != "GET") {
    return std::unexpected(
        UpgradeFailure{405, "websocket: the client is not using the websocket protocol: request method is not GET"});
  }
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return std::unexpected(
        UpgradeFailure{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"});
  }
  for (const http::Header& header : request.headers) {
    if (!equalsIgnoringAsciiCase(header.name, "Sec-Websocket-Key")) continue;
    if (header.value.empty()) break;
    return header.value;
  }
  return std::unexpected(
      UpgradeFailure{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"});
}

std::string acceptValue(std::string_view key) {
  std::string value(acceptSize, '\0');
  writeAcceptValue(key, value.data());
  return value;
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

std::string upgradeFailureReply(const http::Request& request, int status, std::string_view date) {
  const std::string_view phrase = reasonPhrase(status);
  const bool http10 = request.versionMinor == 0;
  std::string reply;
  reply.reserve(256);
  reply += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  reply += std::to_string(status);
  reply += ' ';
  reply += phrase;
  reply +=
      "\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Sec-Websocket-Version: 13\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: ";
  reply += date;
  reply += "\r\nContent-Length: ";
  reply += std::to_string(phrase.size() + 1);
  reply += "\r\n";
  if (!http10 && !request.keepAlive) reply += "Connection: close\r\n";
  if (http10 && request.keepAlive) reply += "Connection: keep-alive\r\n";
  reply += "\r\n";
  reply += phrase;
  reply += '\n';
  return reply;
}

}  // namespace cardtable::websocket
