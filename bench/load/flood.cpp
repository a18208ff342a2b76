// The life of one flooding connection of the memory load: connect, upgrade
// (RFC 6455 section 4.1), game.init requests, and the server's end of it:
// a close frame (echoed, then the server's FIN awaited, so that the
// server's side keeps TIME_WAIT), a 503 to the upgrade, or the end of the
// TCP stream; then at once a new connection. Failures of this side's own
// (connect, a bad answer) try again after a pause.
#include "load/flood.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "load/engine.hpp"
#include "load/sockets.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

enum class State : std::uint8_t { Waiting, Connecting, Handshaking, Open, AwaitFin };

constexpr std::int64_t ms = 1000000;
constexpr std::int64_t openLimit = 5000 * ms;  // to connect and be upgraded
constexpr std::int64_t finLimit = 1000 * ms;   // for the server's FIN after its close or 503
constexpr std::int64_t retryPause = 50 * ms;   // after a failure of this side's
constexpr std::int64_t timerTick = 5 * ms;
constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t maxHead = 16 * 1024;
constexpr std::size_t unitFrames = 2520;  // about 64 KiB of game.init frames
constexpr int pushesPerEvent = 8;         // sends of the unit before the next connection's turn
constexpr int maxEvents = 256;

template <typename T>
void bump(std::atomic<T>& counter, T by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

struct FloodWorker::Conn {
  int fd = -1;
  State state = State::Waiting;
  std::uint32_t events = 0;  // what epoll watches for
  unsigned index = 0;        // among all connections of the flood
  unsigned session = 0;      // connections opened on this slot
  std::uint32_t inFlight = 0;
  std::int64_t timer = 0;      // Waiting: when to try again; otherwise when to give up
  std::size_t unitSent = 0;    // not reading: where in the unit the next send starts
  std::uint64_t answered = 0;  // replies of `stream` already counted
  std::uint64_t bad = 0;       // bad replies of `stream` already counted
  AcceptValue accept{};
  std::string head;     // the upgrade's answer so far
  std::string pending;  // reading: request bytes the socket did not take yet
  ServerStream stream;
};

FloodWorker::FloodWorker(const Options& options, const Target& target, const std::atomic<bool>& stop, unsigned first,
                         unsigned count, std::uint64_t seed)
    : options_(options), target_(target), stop_(stop), first_(first), conns_(count), random_(seed) {
  for (unsigned i = 0; i < count; ++i) conns_[i].index = first_ + i;
  request_ = upgradeRequest(target_.hostForUri, options_.port, "");
  request_.resize(request_.size() - 4);  // up to "Sec-WebSocket-Key: "
  const std::uint32_t mask = random_.next();
  unit_.resize(unitFrames * requestFrameBytes);
  for (std::size_t i = 0; i < unitFrames; ++i) writeRequestFrame(unit_.data() + i * requestFrameBytes, mask);
  readBuffer_.resize(readChunk);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

FloodWorker::~FloodWorker() {
  for (Conn& conn : conns_) closeSocket(conn);
  if (epoll_ >= 0) ::close(epoll_);
}

void FloodWorker::loop() {
  if (epoll_ < 0) {
    bump(counters_.errors);
    errors_.note("connect", errnoText("epoll_create1", errno));
    return;
  }
  std::int64_t now = nowNs();
  for (Conn& conn : conns_) startConnect(conn, now);
  std::int64_t nextTimers = now + timerTick;
  epoll_event events[maxEvents];
  while (!stop_.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(epoll_, events, maxEvents, 5);
    if (n < 0 && errno != EINTR) break;
    now = nowNs();
    for (int i = 0; i < n; ++i) {
      Conn& conn = *static_cast<Conn*>(events[i].data.ptr);
      if (conn.fd >= 0) onEvent(conn, events[i].events, now);
    }
    if (now >= nextTimers) {
      checkTimers(now);
      nextTimers = now + timerTick;
    }
  }
  closeAll();
}

void FloodWorker::startConnect(Conn& conn, std::int64_t now) {
  conn.state = State::Connecting;
  conn.inFlight = 0;
  conn.unitSent = 0;
  conn.answered = 0;
  conn.bad = 0;
  conn.head.clear();
  conn.pending.clear();
  conn.stream.reset();
  conn.timer = now + openLimit;
  const int fd = ::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(conn, "connect", errnoText("socket", errno), now);
    return;
  }
  conn.fd = fd;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (target_.family == AF_INET) {
    // Connections that come and go this fast need the ephemeral ports of
    // several source addresses.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = sourceAddress((conn.index + conn.session) % options_.sources);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      fail(conn, "connect", errnoText("bind", errno), now);
      return;
    }
  }
  ++conn.session;
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.ptr = &conn;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    fail(conn, "connect", errnoText("epoll_ctl", errno), now);
    return;
  }
  conn.events = EPOLLOUT;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_.address), target_.length) != 0 && errno != EINPROGRESS) {
    fail(conn, "connect", errnoText("connect", errno), now);
  }
}

void FloodWorker::retryLater(Conn& conn, std::int64_t now) {
  closeSocket(conn);
  conn.state = State::Waiting;
  conn.timer = now + retryPause;
}

void FloodWorker::onConnected(Conn& conn) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    fail(conn, "connect", errnoText("connect", error), nowNs());
    return;
  }
  const std::uint64_t r0 = random_.next64();
  const std::uint64_t r1 = random_.next64();
  keyedRequest(writeBuffer_, request_, r0, r1, conn.accept);
  // A fresh socket takes a request this small whole.
  const ssize_t n = ::send(conn.fd, writeBuffer_.data(), writeBuffer_.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(writeBuffer_.size())) {
    fail(conn, "handshake", n < 0 ? errnoText("send", errno) : "upgrade request not taken whole", nowNs());
    return;
  }
  conn.state = State::Handshaking;
  watch(conn, EPOLLIN);
}

void FloodWorker::onEvent(Conn& conn, std::uint32_t events, std::int64_t now) {
  if (conn.state == State::Connecting) {
    onConnected(conn);
    return;
  }
  if (conn.state == State::Open && options_.noRead) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      drainAndEnd(conn, now);
    } else if (events & EPOLLOUT) {
      pushUnit(conn);
    }
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    const ssize_t n = ::recv(conn.fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (n < 0 && wouldBlock(errno)) return;
    const std::string_view bytes(readBuffer_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    switch (conn.state) {
      case State::Handshaking:
        if (n > 0) {
          onHandshake(conn, bytes, now);
        } else {
          fail(conn, "handshake",
               n == 0 ? "connection closed before the upgrade was answered" : errnoText("recv", errno), now);
        }
        return;
      case State::Open:
        if (n > 0) {
          onFrames(conn, bytes, now);
        } else {
          ended(conn, Ending::NoCloseFrame, now);  // the stream's end (FIN or reset)
        }
        if (conn.state != State::Open) return;
        break;
      case State::AwaitFin:
        if (n <= 0) {
          closeSocket(conn);
          startConnect(conn, now);
        }
        return;
      default: return;
    }
  }
  if ((events & EPOLLOUT) && !conn.pending.empty()) sendRequests(conn, 0);
}

void FloodWorker::onHandshake(Conn& conn, std::string_view bytes, std::int64_t now) {
  conn.head.append(bytes);
  const HandshakeResult result = checkHandshake(conn.head, {conn.accept, sizeof conn.accept});
  if (result.status == HandshakeResult::Status::More) {
    if (conn.head.size() > maxHead) fail(conn, "handshake", "answer to the upgrade too long", now);
    return;
  }
  if (result.status == HandshakeResult::Status::Bad) {
    if (statusCode(conn.head) == 503) {
      // Refused at the budget: the server ends the connection; then again.
      counters_.endings.add(Ending::Refused503);
      awaitFin(conn, now);
      return;
    }
    const std::size_t line = conn.head.find("\r\n");
    fail(conn, "handshake", std::string(result.why) + " (" + conn.head.substr(0, line) + ")", now);
    return;
  }
  bump(counters_.upgrades);
  conn.state = State::Open;
  const std::string rest = conn.head.substr(result.length);
  conn.head.clear();
  if (options_.noRead) {
    // Only the server's end of the stream is watched for.
    watch(conn, EPOLLOUT | EPOLLRDHUP);
    pushUnit(conn);
    return;
  }
  sendRequests(conn, options_.depth);
  if (conn.state == State::Open && !rest.empty()) onFrames(conn, rest, now);
}

void FloodWorker::onFrames(Conn& conn, std::string_view bytes, std::int64_t now) {
  const ServerStream::Status status = conn.stream.feed(bytes);
  const std::uint64_t replies = conn.stream.replies() - conn.answered;
  const std::uint64_t bad = conn.stream.badReplies() - conn.bad;
  conn.answered += replies;
  conn.bad += bad;
  if (replies > 0) bump(counters_.replies, replies);
  if (bad > 0) {
    bump(counters_.errors, bad);
    for (std::uint64_t i = 0; i < bad; ++i) errors_.note("bad reply", conn.stream.why());
  }
  const auto answers = static_cast<std::uint32_t>(replies + bad);
  conn.inFlight -= answers < conn.inFlight ? answers : conn.inFlight;
  if (status == ServerStream::Status::Closed) {
    ended(conn, endingOf(conn.stream.closeCode()), now);
    return;
  }
  if (status == ServerStream::Status::Bad) {
    fail(conn, "protocol", conn.stream.why(), now);
    return;
  }
  if (!options_.noRead && answers > 0 && !stop_.load(std::memory_order_relaxed)) sendRequests(conn, answers);
}

// Queues n more requests behind any the socket has not taken, and sends.
void FloodWorker::sendRequests(Conn& conn, unsigned n) {
  if (n > 0) {
    const std::size_t at = conn.pending.size();
    conn.pending.resize(at + static_cast<std::size_t>(n) * requestFrameBytes);
    for (unsigned i = 0; i < n; ++i)
      writeRequestFrame(conn.pending.data() + at + i * requestFrameBytes, random_.next());
    conn.inFlight += n;
    bump(counters_.requests, std::uint64_t{n});
  }
  const ssize_t sent = ::send(conn.fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
  if (sent < 0 && !wouldBlock(errno)) {
    drainAndEnd(conn, nowNs());
    return;
  }
  if (sent > 0) conn.pending.erase(0, static_cast<std::size_t>(sent));
  watch(conn, EPOLLIN | (conn.pending.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
}

// Not reading: the unit of requests over and over, as fast as the socket
// takes it, a few sends a turn.
void FloodWorker::pushUnit(Conn& conn) {
  for (int i = 0; i < pushesPerEvent; ++i) {
    const ssize_t n = ::send(conn.fd, unit_.data() + conn.unitSent, unit_.size() - conn.unitSent, MSG_NOSIGNAL);
    if (n < 0) {
      if (!wouldBlock(errno)) drainAndEnd(conn, nowNs());
      return;
    }
    const std::size_t upTo = conn.unitSent + static_cast<std::size_t>(n);
    bump(counters_.requests, std::uint64_t{upTo / requestFrameBytes - conn.unitSent / requestFrameBytes});
    conn.unitSent = upTo == unit_.size() ? 0 : upTo;
  }
}

// The server has ended the stream (or reset it): reads what is left of it
// for its close frame, then counts the ending.
void FloodWorker::drainAndEnd(Conn& conn, std::int64_t now) {
  while (conn.stream.closeCode() == std::nullopt) {
    const ssize_t n = ::recv(conn.fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    onFrames(conn, {readBuffer_.data(), static_cast<std::size_t>(n)}, now);
    if (conn.state != State::Open) return;  // ended by its close frame, or failed
  }
  ended(conn, Ending::NoCloseFrame, now);
}

void FloodWorker::ended(Conn& conn, Ending ending, std::int64_t now) {
  counters_.endings.add(ending);
  if (ending == Ending::NoCloseFrame) {
    closeSocket(conn);
    startConnect(conn, now);
    return;
  }
  // Echo the close (RFC 6455 section 5.5.1) and leave the TCP close to the server.
  std::string echo;
  const std::uint16_t code = conn.stream.closeCode().value_or(1005);
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  appendMaskedFrame(echo, 8, code == 1005 ? std::string_view{} : std::string_view(payload, 2), random_.next());
  [[maybe_unused]] const ssize_t n = ::send(conn.fd, echo.data(), echo.size(), MSG_NOSIGNAL);
  awaitFin(conn, now);
}

void FloodWorker::awaitFin(Conn& conn, std::int64_t now) {
  conn.state = State::AwaitFin;
  conn.timer = now + finLimit;
  conn.pending.clear();
  watch(conn, EPOLLIN);
}

void FloodWorker::fail(Conn& conn, std::string_view kind, std::string_view why, std::int64_t now) {
  bump(counters_.errors);
  errors_.note(kind, why);
  retryLater(conn, now);
}

void FloodWorker::watch(Conn& conn, std::uint32_t events) {
  if (conn.fd < 0 || events == conn.events) return;
  epoll_event event{};
  event.events = events;
  event.data.ptr = &conn;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &event);
  conn.events = events;
}

void FloodWorker::closeSocket(Conn& conn) {
  if (conn.fd >= 0) ::close(conn.fd);  // also leaves the epoll set
  conn.fd = -1;
  conn.events = 0;
}

void FloodWorker::checkTimers(std::int64_t now) {
  for (Conn& conn : conns_) {
    if (now < conn.timer) continue;
    switch (conn.state) {
      case State::Waiting: startConnect(conn, now); break;
      case State::Connecting: fail(conn, "connect", "not connected within 5 s", now); break;
      case State::Handshaking: fail(conn, "handshake", "upgrade not answered within 5 s", now); break;
      case State::AwaitFin:
        closeSocket(conn);
        startConnect(conn, now);
        break;
      case State::Open: break;
    }
  }
}

void FloodWorker::closeAll() {
  for (Conn& conn : conns_) {
    if (conn.fd >= 0 && conn.state == State::Open && !options_.noRead) {
      char frame[closeFrameBytes];
      writeCloseFrame(frame, random_.next());
      [[maybe_unused]] const ssize_t n = ::send(conn.fd, frame, sizeof frame, MSG_NOSIGNAL);
    }
    closeSocket(conn);
    conn.state = State::Waiting;
  }
}

}  // namespace cardtable::bench
