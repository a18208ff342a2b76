// A WebSocket connection's transport in memory, for the tests that drive a
// connection on a real event loop without a socket: a script of input
// pieces, each arriving when the connection next waits for input, and a
// record of what the connection did with them; and the client's frames.
#pragma once

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/io.hpp"
#include "net/readiness.hpp"
#include "net/task.hpp"

namespace cardtable::websocket::memory {

// The far end of the transport, as the test sets it up and sees it.
struct Wire {
  explicit Wire(asio::io_context& c) : context(c) {}

  asio::io_context& context;
  // Input: each piece arrives when the connection next waits for input.
  std::deque<std::string> pieces;
  std::size_t readLimit = SIZE_MAX;  // bytes a read takes at most
  std::error_code readEnd;           // what reads give once everything has been read
  std::error_code waitError;         // what the wait after the last piece ends with
  // Output.
  std::string written;
  std::size_t takePerWrite = SIZE_MAX;  // bytes a write takes at most
  bool stalled = false;                 // takes nothing, and never makes room
  std::error_code writeError;           // every write fails with it
  std::vector<std::chrono::milliseconds> sendAllLimits;
  bool closed = false;
  // "read" (a read that gave bytes), "wait" and "turn", in order.
  std::vector<std::string> events;
  std::function<void()> onWait;                   // as each wait for input starts
  std::function<void()> onTurn;                   // as each wait for the next turn starts
  std::function<void(std::string_view)> onWrite;  // with the bytes a write is about to take

  std::string arrived;  // arrived and not yet read
  std::error_code endedWith;
};

class MemoryTransport {
 public:
  explicit MemoryTransport(Wire& wire) : wire_(&wire) {}

  class Readable {
   public:
    explicit Readable(Wire& wire) : wire_(wire) {}
    void start(net::Resumer resumer) {
      wire_.events.emplace_back("wait");
      if (wire_.onWait) wire_.onWait();
      if (!wire_.pieces.empty()) {
        asio::post(wire_.context, [&wire = wire_, resumer] {
          wire.arrived += wire.pieces.front();
          wire.pieces.pop_front();
          resumer();
        });
      } else if (wire_.waitError || wire_.readEnd) {
        wire_.endedWith = wire_.waitError;
        asio::post(wire_.context, resumer);
      }
      // Otherwise nothing more comes: the wait never ends.
    }
    std::error_code await_resume() const { return std::exchange(wire_.endedWith, {}); }

   private:
    Wire& wire_;
  };

  struct Turn {
    Wire& wire;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
      wire.events.emplace_back("turn");
      if (wire.onTurn) wire.onTurn();
      asio::post(wire.context, [waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
  };

  std::size_t readSome(std::span<std::uint8_t> into, std::error_code& error, net::Left& left) {
    error.clear();
    left = net::Left::Nothing;
    if (wire_->arrived.empty()) {
      error = wire_->pieces.empty() && wire_->readEnd ? wire_->readEnd : asio::error::would_block;
      return 0;
    }
    const std::size_t n = std::min({into.size(), wire_->arrived.size(), wire_->readLimit});
    std::copy_n(wire_->arrived.begin(), n, into.begin());
    wire_->arrived.erase(0, n);
    wire_->events.emplace_back("read");
    const bool endIsThere = wire_->pieces.empty() && wire_->readEnd;
    left = !wire_->arrived.empty() || endIsThere ? net::Left::More : net::Left::Nothing;
    return n;
  }

  std::size_t writeBeforeClose(std::string_view bytes, std::error_code& error) { return writeSome(bytes, error); }
  std::size_t writeSome(std::string_view bytes, std::error_code& error) {
    error = wire_->writeError;
    if (error || wire_->stalled) return 0;
    const std::size_t n = std::min(bytes.size(), wire_->takePerWrite);
    if (wire_->onWrite) wire_->onWrite(bytes.substr(0, n));
    wire_->written.append(bytes.substr(0, n));
    return n;
  }

  net::Task<std::error_code> sendAll(std::string bytes, std::chrono::milliseconds limit) {
    wire_->sendAllLimits.push_back(limit);
    std::size_t done = 0;
    for (;;) {
      std::error_code error;
      done += writeSome(std::string_view(bytes).substr(done), error);
      if (error || done == bytes.size()) co_return error;
      if (wire_->stalled) {
        co_await Sleep{asio::steady_timer(wire_->context), limit};
        co_return asio::error::timed_out;
      }
      co_await Turn{*wire_};
    }
  }

  Readable readable(net::WaitKind) { return Readable(*wire_); }
  Turn nextTurn() { return Turn{*wire_}; }
  void close(std::error_code& error) {
    error.clear();
    wire_->closed = true;
  }
  std::string errorText(std::string_view op, std::error_code error) const {
    return std::string(op) + " tcp 192.0.2.1:8000->192.0.2.9:40000: " + net::systemText(error);
  }

 private:
  struct Sleep {
    asio::steady_timer timer;
    std::chrono::milliseconds length;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
      timer.expires_after(length);
      timer.async_wait([waiter](std::error_code) { waiter.resume(); });
    }
    void await_resume() const noexcept {}
  };

  Wire* wire_;
};

// The client's frames, masked (or not, to break the rules).
constexpr std::uint8_t fin = 0x80;
constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;

inline std::string clientFrame(std::uint8_t byte0, std::string_view payload, bool masked = true) {
  static constexpr std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out(1, static_cast<char>(byte0));
  const std::uint8_t maskFlag = masked ? 0x80 : 0x00;
  if (payload.size() <= 125) {
    out += static_cast<char>(maskFlag | payload.size());
  } else {
    out += static_cast<char>(maskFlag | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}
inline std::string text(std::string_view payload) { return clientFrame(fin | opText, payload); }
inline std::string ping(std::string_view payload) { return clientFrame(fin | opPing, payload); }
inline std::string closeFrame(int code, std::string_view reason = {}) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  return clientFrame(fin | opClose, payload);
}

}  // namespace cardtable::websocket::memory
