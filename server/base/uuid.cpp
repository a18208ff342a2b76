// Random version 4 UUIDs cut from a per-thread block of getrandom(2) bytes.
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/ascii.hpp"
#include "base/trace.hpp"

namespace cardtable::uuid {

RandomSourceError::RandomSourceError(const std::string& what) : std::runtime_error(what), trace_(trace::current()) {}

namespace {

// A thread's first fill is small, so that a thread that draws one or two ids
// does not pay for a whole block; later fills take the whole block.
constexpr std::size_t firstFill = 256;
constexpr std::size_t blockSize = 4096;

struct RandomBlock {
  std::array<std::uint8_t, blockSize> bytes;
  std::size_t end = 0;  // bytes [next, end) are unused
  std::size_t next = 0;
  bool filledBefore = false;

  // Fills bytes [0, size); on failure the block is left empty.
  void refill(std::size_t size) {
    end = 0;
    next = 0;
    std::size_t have = 0;
    while (have < size) {
      ssize_t n = ::getrandom(bytes.data() + have, size - have, 0);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // strerror(3) may share its buffer between threads; this does not.
        throw RandomSourceError("getrandom: " + std::system_category().message(error));
      }
      if (n == 0) throw RandomSourceError("getrandom: no bytes returned");
      have += static_cast<std::size_t>(n);
    }
    end = size;
    filledBefore = true;
  }

  const std::uint8_t* take(std::size_t count) {
    if (end - next < count) refill(filledBefore ? blockSize : firstFill);
    const std::uint8_t* p = bytes.data() + next;
    next += count;
    return p;
  }
};

RandomBlock& randomBlock() {
  thread_local RandomBlock instance;
  return instance;
}

// Each byte's two lower-case hexadecimal digits.
constexpr std::array<char, 512> hexPairs = [] {
  std::array<char, 512> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    table[2 * b] = ascii::hexDigit(b >> 4);
    table[2 * b + 1] = ascii::hexDigit(b);
  }
  return table;
}();

}  // namespace

Bytes newBytes() {
  Bytes out;
  std::memcpy(out.data(), randomBlock().take(out.size()), out.size());
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return out;
}

Text format(const Bytes& bytes) {
  Text out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = hexPairs[2 * std::size_t{bytes[i]}];
    out[pos++] = hexPairs[2 * std::size_t{bytes[i]} + 1];
  }
  return out;
}

std::string newV4() {
  Text text = format(newBytes());
  return std::string(text.data(), text.size());
}

}  // namespace cardtable::uuid
