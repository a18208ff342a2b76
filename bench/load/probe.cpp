// Upgrade, round trips and close of the probe connection.
#include "load/probe.hpp"

#include <sys/socket.h>

#include <cstring>

#include "load/engine.hpp"

namespace cardtable::bench {

// Times one exchange at a time over a single upgraded connection. Opening leaves the socket in fd_
// and any bytes received past the handshake in in_. Each round trip then sends a masked frame,
// takes the clock before the send and after the reply is parsed, and erases that reply from in_,
// so that the next exchange starts at a frame boundary. The generator feeds both handshake keys
// and masks; its state must not be zero, which the constructor's seed | 1 ensures.
std::uint64_t Probe::next() {
  // xorshift64*: masking and handshake keys need no cryptographic strength here.
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  return random_ * 0x2545F4914F6CDD1DULL;
}

Result Probe::open(std::int64_t deadline) {
  fd_.reset();
  in_.clear();
  auto fd = connectTo(target_, deadline);
  if (!fd) return std::unexpected(fd.error());
  WebSocketKey key;
  makeKey(next(), next(), key);
  const std::string_view keyText(key, sizeof key);
  AcceptValue accept;
  acceptFor(keyText, accept);
  const std::string request = upgradeRequest(target_.hostForUri, port_, keyText);
  // The socket stays in the local fd until the upgrade succeeds, so a failed opening closes it on
  // return and isOpen() stays false.
  if (auto opened = exchangeOpening(fd->get(), request, true, {accept, sizeof accept}, {}, in_, deadline); !opened) {
    return std::unexpected("upgrade: " + opened.error());
  }
  fd_ = std::move(*fd);
  return {};
}

std::expected<ServerFrame, std::string> Probe::nextFrame(std::int64_t deadline) {
  for (;;) {
    // Parsing comes before receiving because in_ may already hold a whole frame. The frame
    // returned is still in in_; the caller erases its length.
    const ServerFrame frame = parseServerFrame(in_);
    if (frame.status == ServerFrame::Status::Bad) return std::unexpected(std::string(frame.why));
    if (frame.status == ServerFrame::Status::Frame) return frame;
    if (auto more = receiveMore(fd_.get(), in_, deadline, "reply"); !more) return std::unexpected(more.error());
  }
}

std::expected<std::int64_t, std::string> Probe::roundTrip(std::int64_t deadline) {
  char frame[requestFrameBytes];
  writeRequestFrame(frame, static_cast<std::uint32_t>(next()));
  const std::int64_t sent = nowNs();
  if (auto done = sendAll(fd_.get(), {frame, sizeof frame}, deadline); !done) return std::unexpected(done.error());
  const auto reply = nextFrame(deadline);
  if (!reply) return std::unexpected(reply.error());
  const std::int64_t took = nowNs() - sent;
  const bool good = reply->fin && reply->opcode == 1 && isInitReply(reply->payload);
  in_.erase(0, reply->length);
  if (!good) return std::unexpected("unexpected reply frame");
  return took;
}

std::expected<std::int64_t, std::string> Probe::pingRoundTrip(std::int64_t deadline) {
  // The running number makes each payload differ, so a late pong to ping 4 does not pass for the
  // answer to ping 5.
  const std::uint64_t number = ++pings_;
  char payload[sizeof number];
  std::memcpy(payload, &number, sizeof number);
  const std::string_view expected(payload, sizeof payload);
  std::string frame;
  appendMaskedFrame(frame, 9, expected, static_cast<std::uint32_t>(next()));
  const std::int64_t sent = nowNs();
  if (auto done = sendAll(fd_.get(), frame, deadline); !done) return std::unexpected(done.error());
  const auto pong = nextFrame(deadline);
  if (!pong) return std::unexpected(pong.error());
  const std::int64_t took = nowNs() - sent;
  if (pong->opcode == 8) {
    // The text is built before in_ is cleared, while the close payload is still there.
    const std::string why = "closed by the server with " + describeClose(pong->payload);
    fd_.reset();
    in_.clear();
    return std::unexpected(why);
  }
  const bool good = pong->fin && pong->opcode == 10 && pong->payload == expected;
  in_.erase(0, pong->length);
  if (!good) return std::unexpected("unexpected frame instead of the pong");
  return took;
}

void Probe::close() {
  if (fd_.open()) {
    char frame[closeFrameBytes];
    writeCloseFrame(frame, static_cast<std::uint32_t>(next()));
    // MSG_NOSIGNAL turns a peer already gone into a failed send instead of SIGPIPE; the result is
    // ignored because the descriptor is closed next.
    [[maybe_unused]] const ssize_t n = ::send(fd_.get(), frame, sizeof frame, MSG_NOSIGNAL);
  }
  fd_.reset();
  in_.clear();
}

}  // namespace cardtable::bench
