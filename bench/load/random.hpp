// The load tool's random numbers, for masking keys and handshake keys,
// which need no cryptographic strength: xorshift64*, one per worker.
#pragma once

#include <cstdint>

namespace cardtable::bench {

class FastRandom {
 public:
  explicit FastRandom(std::uint64_t seed) : state_(seed | 1) {}
  std::uint32_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1DULL) >> 32);
  }
  std::uint64_t next64() {
    const std::uint64_t high = next();
    return (high << 32) | next();
  }

 private:
  std::uint64_t state_;
};

}  // namespace cardtable::bench
