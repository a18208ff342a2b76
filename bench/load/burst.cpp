// The burst's connections from connect to close: upgrade (none for an
// unfinished head), the unfinished bytes sent as fast as the server takes
// them, the hold, and the close (a close frame after a fragment, the end of
// the stream inside a partial frame or head), with every end the server
// makes first counted by its kind.
#include "load/burst.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "load/engine.hpp"
#include "load/sockets.hpp"
#include "load/unfinished.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

constexpr std::int64_t ms = 1000000;
constexpr std::int64_t sendLimit = 10000 * ms;  // to connect, upgrade and send every value
constexpr std::int64_t closeLimit = 2000 * ms;  // for the server's answer to our close
constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t maxHead = 16 * 1024;

enum class Phase : std::uint8_t { Connecting, Handshaking, Sending, Holding, Closing, Done };

template <typename T>
void bump(std::atomic<T>& counter, T by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

struct Member {
  Fd fd;
  Phase phase = Phase::Connecting;
  AcceptValue accept{};
  std::string head;
  std::size_t sent = 0;  // bytes of the value's frame
  ServerStream stream;
};

class BurstRun {
 public:
  BurstRun(const Options& options, const Target& target, std::uint64_t seed, BurstCounters& counters,
           ErrorNotes& errors)
      : options_(options), target_(target), counters_(counters), errors_(errors), random_(seed | 1) {
    frame_ = options_.burstForm == UnfinishedForm::Head
                 ? unfinishedHead(target_.hostForUri, options_.port, options_.burstBytes)
                 : unfinishedValueFrame(options_.burstForm, options_.burstBytes, next());
    request_ = upgradeRequest(target_.hostForUri, options_.port, "");
    request_.resize(request_.size() - 4);  // up to "Sec-WebSocket-Key: "
    buffer_.resize(readChunk);
    members_.resize(options_.burst);
  }

  void run(const std::atomic<bool>& stop) {
    for (unsigned i = 0; i < members_.size(); ++i) open(members_[i], i);
    const std::int64_t sendEnd = nowNs() + sendLimit;
    poll(stop, sendEnd, [](Phase p) { return p != Phase::Holding; });
    for (Member& m : members_) {
      if (m.phase != Phase::Holding && m.phase != Phase::Done) {
        give(m, m.phase == Phase::Sending ? "send" : "upgrade", "not done within 10 s");
      }
    }
    const std::int64_t heldAt = nowNs();
    counters_.heldAt.store(heldAt, std::memory_order_relaxed);
    poll(stop, heldAt + static_cast<std::int64_t>(options_.burstHold * 1e9), [](Phase) { return true; });
    counters_.closedAt.store(nowNs(), std::memory_order_relaxed);
    for (Member& m : members_) {
      if (m.phase == Phase::Holding) startClose(m);
    }
    poll(stop, nowNs() + closeLimit, [](Phase) { return true; });
    for (Member& m : members_) m.fd.reset();
  }

 private:
  std::uint32_t next() {
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    return static_cast<std::uint32_t>((random_ * 0x2545F4914F6CDD1DULL) >> 32);
  }

  void open(Member& m, unsigned index) {
    m.fd = Fd(::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m.fd.open()) return give(m, "connect", errnoText("socket", errno));
    const int one = 1;
    setsockopt(m.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (target_.family == AF_INET) {
      setsockopt(m.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr = sourceAddress(index % options_.sources);
      if (::bind(m.fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        return give(m, "connect", errnoText("bind", errno));
      }
    }
    if (::connect(m.fd.get(), reinterpret_cast<const sockaddr*>(&target_.address), target_.length) != 0 &&
        errno != EINPROGRESS) {
      give(m, "connect", errnoText("connect", errno));
    }
  }

  // Serves the members until `until`, `stop`, or until none is in a phase
  // for which `waiting` holds (Done never waits).
  template <typename Waiting>
  void poll(const std::atomic<bool>& stop, std::int64_t until, Waiting waiting) {
    std::vector<pollfd> fds;
    std::vector<Member*> whose;
    while (!stop.load(std::memory_order_relaxed)) {
      fds.clear();
      whose.clear();
      bool anyWaiting = false;
      for (Member& m : members_) {
        if (m.phase == Phase::Done) continue;
        anyWaiting = anyWaiting || waiting(m.phase);
        const bool out = m.phase == Phase::Connecting || m.phase == Phase::Sending;
        fds.push_back(
            {m.fd.get(), static_cast<short>(m.phase == Phase::Connecting ? POLLOUT : POLLIN | (out ? POLLOUT : 0)), 0});
        whose.push_back(&m);
      }
      const std::int64_t left = until - nowNs();
      if (!anyWaiting || left <= 0) return;
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left / ms < 20 ? left / ms + 1 : 20));
      if (n < 0 && errno != EINTR) return;
      for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents != 0) serve(*whose[i], fds[i].revents);
      }
    }
  }

  void serve(Member& m, short revents) {
    if (m.phase == Phase::Connecting) return connected(m);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(m.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        received(m, {buffer_.data(), static_cast<std::size_t>(n)});
      } else if (n == 0 || !wouldBlock(errno)) {
        streamEnded(m, n == 0 ? "connection closed" : errnoText("recv", errno));
      }
      if (m.phase == Phase::Done) return;
    }
    if (m.phase == Phase::Sending && (revents & POLLOUT)) push(m);
  }

  void connected(Member& m) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return give(m, "connect", errnoText("connect", error));
    if (options_.burstForm == UnfinishedForm::Head) {
      m.phase = Phase::Sending;
      return push(m);
    }
    WebSocketKey key;
    makeKey((std::uint64_t{next()} << 32) | next(), (std::uint64_t{next()} << 32) | next(), key);
    const std::string_view keyText(key, sizeof key);
    acceptFor(keyText, m.accept);
    const std::string request = request_ + std::string(keyText) + "\r\n\r\n";
    const ssize_t n = ::send(m.fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request.size())) {
      return give(m, "upgrade", n < 0 ? errnoText("send", errno) : "upgrade request not taken whole");
    }
    m.phase = Phase::Handshaking;
  }

  void received(Member& m, std::string_view bytes) {
    if (options_.burstForm == UnfinishedForm::Head) return answered(m, bytes);
    if (m.phase == Phase::Handshaking) {
      m.head.append(bytes);
      const HandshakeResult result = checkHandshake(m.head, {m.accept, sizeof m.accept});
      if (result.status == HandshakeResult::Status::More) {
        if (m.head.size() > maxHead) give(m, "upgrade", "answer to the upgrade too long");
        return;
      }
      if (result.status == HandshakeResult::Status::Bad) {
        if (statusCode(m.head) == 503) return end(m, Ending::Refused503);
        return give(m, "upgrade", std::string(result.why) + " (" + m.head.substr(0, m.head.find("\r\n")) + ")");
      }
      bump(counters_.upgraded);
      m.phase = Phase::Sending;
      bytes = std::string_view(m.head).substr(result.length);
      push(m);
      if (m.phase == Phase::Done || bytes.empty()) return;
    }
    switch (m.stream.feed(bytes)) {
      case ServerStream::Status::More:
        if (m.stream.replies() + m.stream.badReplies() > 0) give(m, "protocol", "a text message without a request");
        return;
      case ServerStream::Status::Bad: return give(m, "protocol", m.stream.why());
      case ServerStream::Status::Closed: break;
    }
    if (m.phase == Phase::Closing && m.stream.closeCode() == 1001) {
      bump(counters_.answered);
      m.phase = Phase::Done;
      m.fd.reset();
      return;
    }
    echoClose(m);
    end(m, endingOf(m.stream.closeCode()));
  }

  // The server's answer to an unfinished head: 503 at the budget, or
  // another refusal.
  void answered(Member& m, std::string_view bytes) {
    m.head.append(bytes);
    const unsigned status = statusCode(m.head);
    if (status == 0) {
      if (m.head.size() > maxHead || m.head.find("\r\n") != std::string::npos) {
        give(m, "protocol", "not an HTTP answer: " + m.head.substr(0, 80));
      }
      return;
    }
    end(m, status == 503 ? Ending::Refused503 : Ending::OtherCode);
  }

  // The stream's end, or a failure to read or send.
  void streamEnded(Member& m, std::string_view why) {
    if (m.phase == Phase::Handshaking) return give(m, "upgrade", why);
    if (options_.burstForm == UnfinishedForm::Head && !m.head.empty()) return give(m, "protocol", "a cut HTTP answer");
    if (m.phase == Phase::Closing) {
      // The end of our side's stream is answered by the end of the server's.
      if (options_.burstForm != UnfinishedForm::Fragment) bump(counters_.answered);
      m.phase = Phase::Done;
      m.fd.reset();
      return;
    }
    end(m, Ending::NoCloseFrame);
  }

  void push(Member& m) {
    while (m.sent < frame_.size()) {
      const ssize_t n = ::send(m.fd.get(), frame_.data() + m.sent, frame_.size() - m.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (wouldBlock(errno)) return;
        // Ended by the server: its close frame may have come first.
        drainForClose(m);
        return;
      }
      m.sent += static_cast<std::size_t>(n);
    }
    bump(counters_.sent);
    m.phase = Phase::Holding;
  }

  void drainForClose(Member& m) {
    for (;;) {
      const ssize_t n = ::recv(m.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n <= 0) break;
      received(m, {buffer_.data(), static_cast<std::size_t>(n)});
      if (m.phase == Phase::Done) return;
    }
    end(m, Ending::NoCloseFrame);
  }

  void startClose(Member& m) {
    if (options_.burstForm == UnfinishedForm::Fragment) {
      // A control frame may come between the fragments of a message (RFC 6455 section 5.4).
      char frame[closeFrameBytes];
      writeCloseFrame(frame, next());
      [[maybe_unused]] const ssize_t n = ::send(m.fd.get(), frame, sizeof frame, MSG_NOSIGNAL);
    } else {
      // Inside a frame's payload or a head nothing but the end of the stream can close.
      ::shutdown(m.fd.get(), SHUT_WR);
    }
    m.phase = Phase::Closing;
  }

  void echoClose(Member& m) {
    const std::uint16_t code = m.stream.closeCode().value_or(1005);
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
    std::string echo;
    appendMaskedFrame(echo, 8, code == 1005 ? std::string_view{} : std::string_view(payload, 2), next());
    [[maybe_unused]] const ssize_t n = ::send(m.fd.get(), echo.data(), echo.size(), MSG_NOSIGNAL);
  }

  // The server ended the connection before our close.
  void end(Member& m, Ending ending) {
    counters_.endings.add(ending);
    m.phase = Phase::Done;
    m.fd.reset();
  }

  void give(Member& m, std::string_view kind, std::string_view why) {
    bump(counters_.errors);
    errors_.note(kind, why);
    m.phase = Phase::Done;
    m.fd.reset();
  }

  const Options& options_;
  const Target& target_;
  BurstCounters& counters_;
  ErrorNotes& errors_;
  std::uint64_t random_;
  std::string frame_;
  std::string request_;
  std::string buffer_;
  std::vector<Member> members_;
};

}  // namespace

void runBurst(const Options& options, const Target& target, const std::atomic<bool>& stop, std::uint64_t seed,
              BurstCounters& counters, ErrorNotes& errors) {
  BurstRun(options, target, seed, counters, errors).run(stop);
}

}  // namespace cardtable::bench
