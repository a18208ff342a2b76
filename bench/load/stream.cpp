// The server's frames as the memory load reads them, and its endings.
#include "load/stream.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

// The server sends nothing longer: replies of 85 bytes, pongs and close
// frames of at most 125. A header of 10 bytes and the payload.
constexpr std::size_t maxPayload = 4096;
constexpr std::size_t maxFrame = 10 + maxPayload;

}  // namespace

ServerStream::Status ServerStream::feed(std::string_view bytes) {
  if (status_ != Status::More) return status_;
  if (!carry_.empty()) {
    // Complete the frame begun in an earlier piece; a frame is never longer
    // than maxFrame, so this many more bytes hold its end if it has come.
    const std::size_t old = carry_.size();
    const std::size_t added = std::min(bytes.size(), maxFrame);
    carry_.append(bytes.substr(0, added));
    const ServerFrame frame = parseServerFrame(carry_, maxPayload);
    // More: all of `bytes` was taken (with maxFrame bytes the header is whole,
    // and a longer frame is Bad).
    if (frame.status == ServerFrame::Status::More) return status_;
    if (frame.status == ServerFrame::Status::Bad) {
      why_ = frame.why;
      return status_ = Status::Bad;
    }
    const std::size_t used = frame.length - old;
    const bool goOn = take(frame.opcode, frame.fin, frame.payload);
    carry_.clear();
    if (!goOn) return status_;
    bytes.remove_prefix(used);
  }
  while (!bytes.empty()) {
    const ServerFrame frame = parseServerFrame(bytes, maxPayload);
    if (frame.status == ServerFrame::Status::More) {
      carry_.assign(bytes);
      break;
    }
    if (frame.status == ServerFrame::Status::Bad) {
      why_ = frame.why;
      return status_ = Status::Bad;
    }
    if (!take(frame.opcode, frame.fin, frame.payload)) return status_;
    bytes.remove_prefix(frame.length);
  }
  return status_;
}

bool ServerStream::take(std::uint8_t opcode, bool fin, std::string_view payload) {
  if (!fin) {
    why_ = "fragmented server message";
    status_ = Status::Bad;
    return false;
  }
  switch (opcode) {
    case 1:
      if (isInitReply(payload)) {
        ++replies_;
      } else if (badReplies_++ == 0 && why_.empty()) {
        why_ = "unexpected reply: " + ascii::printable(payload.substr(0, 120));
      }
      return true;
    case 10: ++pongs_; return true;
    case 8:
      closeCode_ = bench::closeCode(payload);
      status_ = Status::Closed;
      return false;
    default:
      why_ = "unexpected server frame opcode " + std::to_string(opcode);
      status_ = Status::Bad;
      return false;
  }
}

void ServerStream::reset() { *this = ServerStream{}; }

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::TryAgainLater: return "close 1013";
    case Ending::OtherCode: return "other close";
    case Ending::NoCloseFrame: return "no close frame";
    case Ending::Refused503: return "upgrade 503";
  }
  return "?";
}

Ending endingOf(std::optional<std::uint16_t> closeCode) {
  if (!closeCode) return Ending::NoCloseFrame;
  return *closeCode == 1013 ? Ending::TryAgainLater : Ending::OtherCode;
}

}  // namespace cardtable::bench
