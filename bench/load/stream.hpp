// What a client of the memory load makes of the bytes the server sends it
// after the upgrade, fed in pieces as they arrive: game.init replies counted
// and checked, pongs counted, and the close frame that ends the stream, if
// one comes; and how each connection ended, as the load counts it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardtable::bench {

class ServerStream {
 public:
  enum class Status : std::uint8_t { More, Closed, Bad };

  // Takes the next bytes received. Closed: a close frame came, and nothing
  // after it was looked at; Bad: a frame the server must not send (why()).
  Status feed(std::string_view bytes);

  std::uint64_t replies() const { return replies_; }        // valid game.init replies
  std::uint64_t badReplies() const { return badReplies_; }  // other text messages
  std::uint64_t pongs() const { return pongs_; }
  // After Closed: the code of the close frame (1005 when it had none).
  std::optional<std::uint16_t> closeCode() const { return closeCode_; }
  // After Bad; or the first bad reply, shortened and printable.
  const std::string& why() const { return why_; }
  // Bytes of a frame begun and not yet complete.
  std::size_t pending() const { return carry_.size(); }

  void reset();

 private:
  // Returns false when the frame ends the stream (Closed or Bad).
  bool take(std::uint8_t opcode, bool fin, std::string_view payload);

  std::string carry_;
  std::uint64_t replies_ = 0;
  std::uint64_t badReplies_ = 0;
  std::uint64_t pongs_ = 0;
  std::optional<std::uint16_t> closeCode_;
  std::string why_;
  Status status_ = Status::More;
};

// How a connection of the memory load came to an end on the server's side.
enum class Ending : std::uint8_t {
  TryAgainLater,  // close code 1013, the refusal at the memory budget
  OtherCode,      // a close frame with another code, or none; to an unfinished head, another status
  NoCloseFrame,   // the TCP stream ended (FIN or reset) without a close frame
  Refused503,     // an upgrade (or unfinished head) answered 503 Service Unavailable, the refusal before it
};
inline constexpr std::size_t endingKinds = 4;
const char* endingName(Ending ending);

// The ending of an upgraded connection the server ended: by the close
// frame's code if one came.
Ending endingOf(std::optional<std::uint16_t> closeCode);

// Endings counted by one thread and read by another.
struct EndingCounts {
  std::array<std::atomic<std::uint64_t>, endingKinds> counts{};

  void add(Ending ending) {
    auto& c = counts[static_cast<std::size_t>(ending)];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t operator[](Ending ending) const {
    return counts[static_cast<std::size_t>(ending)].load(std::memory_order_relaxed);
  }
};

}  // namespace cardtable::bench
