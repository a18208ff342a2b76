// Fuzz target: a client's byte stream through the frame reader, split into
// reads the way a socket splits it, keeping the unconsumed tail between
// reads as the connection does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "websocket/close.hpp"
#include "websocket/frame.hpp"

using namespace cardtable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size, from 1 to 200: byte 5 gives 6, byte 200 gives 1. Adding 1
  // keeps the loop below moving, since a piece of 0 bytes would feed nothing forever.
  const std::size_t piece = 1 + data[0] % 200;
  websocket::FrameReader reader;
  std::vector<std::uint8_t> buffer;  // tail + the next read
  std::size_t fed = 1;
  while (fed < size) {
    const std::size_t n = std::min(piece, size - fed);
    buffer.insert(buffer.end(), data + fed, data + fed + n);
    fed += n;
    std::span<std::uint8_t> input(buffer);
    for (;;) {
      std::size_t used = 0;
      websocket::FrameEvent event = reader.next(input, used);
      // A count past the end would make the subspan below undefined, so it is trapped first. The
      // trap ends the process, which the fuzzer records as a finding.
      if (used > input.size()) __builtin_trap();
      input = input.subspan(used);
      if (event.kind == websocket::FrameEvent::Kind::Violation) {
        if (websocket::text(event.violation).empty()) __builtin_trap();
        return 0;
      }
      if (event.kind == websocket::FrameEvent::Kind::ReadLimit) return 0;
      if (event.kind == websocket::FrameEvent::Kind::Control) {
        if (event.payload.size() > 125) __builtin_trap();
        if (event.opcode == websocket::Opcode::Close) {
          auto close = websocket::parseClosePayload(event.payload);
          if (close)
            static_cast<void>(websocket::closeErrorText(close->code, close->reason));
          else if (websocket::text(close.error()).empty())
            __builtin_trap();
          else
            return 0;
        }
      }
      // Bytes left over may hold another frame, so the reader is asked again until it wants more
      // or the input is used up.
      if (event.kind == websocket::FrameEvent::Kind::NeedMore || input.empty()) break;
    }
    buffer.assign(input.begin(), input.end());
  }
  return 0;
}
