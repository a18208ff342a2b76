// The per-thread epoll loop of the load tool and the life of one client
// connection: connect, upgrade (RFC 6455 section 4.1), masked requests,
// checked replies, close 1001, the server's echo and its FIN.
#include "load/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/ascii.hpp"
#include "load/sockets.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

// Drives one thread's share of the client connections from a single epoll loop. A pass of loop
// starts slots up to the connect window, then hands a ready socket to onWritable while it is
// connecting and to onReadable after that. process checks the bytes read; the handlers it calls
// queue output in writeBuffer_, and flush stamps and sends it. The worker's connections share that
// buffer, so one's output must be flushed before another's is queued. A session runs from
// Connecting to Done, or in churn back to Connecting, and fail can end it early.
enum class State : std::uint8_t { Idle, Connecting, Handshaking, Open, Closing, AwaitFin, Done };

constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t carryCapacity = 256;
constexpr int maxEvents = 256;
// The storm opens connections this many at a time, reading what has come
// between two batches, so that an answer waits for at most one batch's
// connects rather than for all of them.
constexpr unsigned stormBatch = 64;

}  // namespace

// The clock is common to the threads, so a worker can compare its times with those in Control.
// Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Handshake: return "handshake";
    case ErrorKind::BadReply: return "bad reply";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Closed: return "closed early";
    case ErrorKind::Unfinished: return "unfinished";
  }
  return "?";
}

// One slot of the load, which churn reuses for session after session. epoll holds its address, so
// conns_ must not be resized while sockets are registered. startConnect resets what belongs to a
// session; index, session, failures and sendTimes outlive it.
struct Worker::Conn {
  int fd = -1;
  State state = State::Idle;
  bool wantOut = false;       // EPOLLOUT is armed for `pending`
  std::uint8_t failures = 0;  // consecutive failed churn sessions
  bool settled = false;       // storm: answered, or given up
  std::uint16_t carryLength = 0;
  unsigned index = 0;          // among all connections of the load
  unsigned session = 0;        // sessions begun on this slot
  std::uint32_t inFlight = 0;  // requests sent and not answered
  std::uint32_t oldest = 0;    // ring position of the oldest request
  std::uint32_t queued = 0;    // requests in the write buffer, not yet stamped
  std::int64_t sessionStart = 0;
  std::int64_t* sendTimes = nullptr;  // ring of `depth` send times
  AcceptValue accept{};
  std::array<char, carryCapacity> carry{};  // an incomplete head or frame
  std::string pending;                      // bytes the socket did not take
};

Worker::Worker(const Options& options, const Target& target, Control& control, unsigned first, unsigned count,
               std::uint64_t seed)
    : options_(options),
      target_(target),
      control_(control),
      first_(first),
      conns_(count),
      histogram_(std::make_unique<Histogram>()),
      upgradeHistogram_(std::make_unique<Histogram>()),
      random_(seed) {
  // Outside run mode a connection has at most one request in flight, so one send time is enough.
  // handleFrame and flush derive the same depth and must agree with this one.
  const unsigned depth = options_.mode == Mode::Run ? options_.depth : 1;
  sendTimes_.assign(static_cast<std::size_t>(count) * depth, 0);
  for (unsigned i = 0; i < count; ++i) {
    conns_[i].index = first_ + i;
    // Each connection gets its own slice: with a depth of 4, the third one (i = 2) uses entries 8
    // to 11. The pointers hold because sendTimes_ is not resized after this.
    conns_[i].sendTimes = sendTimes_.data() + static_cast<std::size_t>(i) * depth;
  }
  request_ = upgradeRequest(target_.hostForUri, options_.port, "");
  request_.resize(request_.size() - 4);  // up to "Sec-WebSocket-Key: "
  // Room for a full carry in front of a full read: 256 + 65536 = 65792 bytes. onReadable relies on
  // it.
  readBuffer_.resize(carryCapacity + readChunk);
  writeBuffer_.reserve(request_.size() + 64 + static_cast<std::size_t>(depth) * requestFrameBytes + closeFrameBytes);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

Worker::~Worker() {
  for (Conn& conn : conns_) {
    if (conn.fd >= 0) ::close(conn.fd);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

// While measureStart is still `never`, no clock time passes the first test, so nothing counts
// until the coordinator sets it.
bool Worker::inWindow(std::int64_t t) const {
  return t >= control_.measureStart.load(std::memory_order_relaxed) &&
         t < control_.measureEnd.load(std::memory_order_relaxed);
}

void Worker::loop() {
  if (epoll_ < 0) {
    for (Conn& conn : conns_) fail(conn, ErrorKind::Connect, errnoText("epoll_create1", errno));
    counters_.finished.store(true, std::memory_order_release);
    return;
  }
  epoll_event events[maxEvents];
  while (!control_.stop.load(std::memory_order_relaxed)) {
    if (!closing_ && control_.closeAll.load(std::memory_order_relaxed)) closeAllOpen();
    startPending();
    if (done_ == conns_.size()) break;
    // More to open at once (a storm's next batch): only look at what is ready.
    const bool more = nextToStart_ < conns_.size() && connecting_ < options_.window;
    // Without spin and with nothing more to open, the wait is 20 ms at most, which bounds how long
    // stop and closeAll go unnoticed on quiet sockets.
    const int n = epoll_wait(epoll_, events, maxEvents, options_.spin || more ? 0 : 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      Conn& conn = *static_cast<Conn*>(events[i].data.ptr);
      if (conn.fd < 0) continue;
      const std::uint32_t what = events[i].events;
      if (conn.state == State::Connecting) {
        onWritable(conn);
        continue;
      }
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(conn);
      // onReadable may have closed the socket, or in churn already opened a new one in this slot.
      // startConnect left wantOut false, so the old event's EPOLLOUT is not applied to the new
      // socket.
      if (conn.fd >= 0 && conn.wantOut && (what & EPOLLOUT)) writePending(conn);
    }
  }
  for (Conn& conn : conns_) {
    if (conn.fd >= 0) fail(conn, ErrorKind::Unfinished, "still open when the time was up");
  }
  // Stored last and with release, so that a thread reading true with acquire also sees what the
  // loop wrote before.
  counters_.finished.store(true, std::memory_order_release);
}

void Worker::startPending() {
  // Opening a bounded number at once keeps the listener's queue from overflowing.
  unsigned batch = options_.mode == Mode::Storm ? stormBatch : UINT_MAX;
  // connecting_ drops when a connection upgrades or fails, which frees its place in the window.
  // With 150 storm connections and a window of 1000, three passes start 64, 64 and 22.
  while (nextToStart_ < conns_.size() && connecting_ < options_.window && batch-- > 0) {
    startConnect(conns_[nextToStart_++]);
  }
}

// Begins a session on a fresh slot or on a churn slot whose last one has ended. The old socket
// must have been released, as fd is overwritten here.
void Worker::startConnect(Conn& conn) {
  conn.state = State::Connecting;
  conn.carryLength = 0;
  conn.inFlight = 0;
  conn.oldest = 0;
  conn.queued = 0;
  conn.wantOut = false;
  conn.settled = false;
  conn.pending.clear();
  conn.sessionStart = nowNs();
  // Counted before anything can fail, because fail takes a connecting slot off this count again.
  ++connecting_;
  const int fd = ::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(conn, ErrorKind::Connect, errnoText("socket", errno));
    return;
  }
  conn.fd = fd;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (target_.family == AF_INET && options_.mode != Mode::Run) {
    // Spread the connections over several source addresses, each with its
    // own range of ephemeral ports; the port is picked at connect time.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Adding session moves a reconnecting churn slot on to the next address: with 4 sources, index
    // 5 starts at 1, then takes 2, 3 and 0.
    source.sin_addr = sourceAddress((conn.index + conn.session) % options_.sources);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      fail(conn, ErrorKind::Connect, errnoText("bind", errno));
      return;
    }
  }
  ++conn.session;
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.ptr = &conn;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    fail(conn, ErrorKind::Connect, errnoText("epoll_ctl", errno));
    return;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_.address), target_.length) != 0 && errno != EINPROGRESS) {
    fail(conn, ErrorKind::Connect, errnoText("connect", errno));
  }
  // Either way the socket reports writable once connected (or failed).
}

void Worker::onWritable(Conn& conn) {
  int error = 0;
  socklen_t length = sizeof error;
  // A failed connect wakes the socket as well; SO_ERROR tells it from a completed one.
  if (getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    noteRefusedOrReset(error);
    fail(conn, ErrorKind::Connect, errnoText("connect", error));
    return;
  }
  epoll_event event{};
  // EPOLLOUT stays off until flush leaves bytes behind. A socket with room to send would otherwise
  // be reported on pass after pass.
  event.events = EPOLLIN;
  event.data.ptr = &conn;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &event);
  conn.state = State::Handshaking;

  // Two 64-bit draws make the 16 bytes of the key. keyedRequest also sets conn.accept, which
  // process later checks the answer against.
  const std::uint64_t r0 = random_.next64();
  const std::uint64_t r1 = random_.next64();
  keyedRequest(writeBuffer_, request_, r0, r1, conn.accept);
  flush(conn);
}

void Worker::onReadable(Conn& conn) {
  char* buffer = readBuffer_.data();
  std::memcpy(buffer, conn.carry.data(), conn.carryLength);
  // One read per event is enough: epoll is level-triggered here and reports the socket again if
  // more than 64 KiB was waiting.
  const ssize_t n = ::recv(conn.fd, buffer + conn.carryLength, readChunk, 0);
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
    if (conn.state == State::Handshaking) noteRefusedOrReset(error);
    fail(conn, conn.state == State::Handshaking ? ErrorKind::Handshake : ErrorKind::Closed, errnoText("recv", error));
    return;
  }
  const std::int64_t now = nowNs();
  if (n == 0) {
    if (conn.state == State::AwaitFin) {
      onServerFin(conn, now);
    } else if (conn.state == State::Handshaking) {
      fail(conn, ErrorKind::Handshake, "connection closed before the upgrade was answered");
    } else {
      fail(conn, ErrorKind::Closed,
           conn.state == State::Closing ? "connection closed without a close echo" : "connection closed by the server");
    }
    return;
  }
  process(conn, buffer, conn.carryLength + static_cast<std::size_t>(n), now);
}

void Worker::process(Conn& conn, char* data, std::size_t size, std::int64_t now) {
  std::string_view rest(data, size);
  // The handlers below append to this buffer and the flush at the end sends it in one go. Bytes
  // left by a connection that failed midway must not go out here.
  writeBuffer_.clear();
  if (conn.state == State::Handshaking) {
    const HandshakeResult result = checkHandshake(rest, {conn.accept, sizeof conn.accept});
    if (result.status == HandshakeResult::Status::Bad) {
      fail(conn, ErrorKind::Handshake, result.why);
      return;
    }
    if (result.status == HandshakeResult::Status::More) {
      if (rest.size() > carryCapacity) {
        fail(conn, ErrorKind::Handshake, "handshake response longer than expected");
        return;
      }
      std::memmove(conn.carry.data(), rest.data(), rest.size());
      conn.carryLength = static_cast<std::uint16_t>(rest.size());
      return;
    }
    rest.remove_prefix(result.length);
    onUpgraded(conn, now);
  }
  while (!rest.empty()) {
    // The parser is given a limit of 256 - 16 = 240, below what carry holds, because an unfinished
    // frame is copied into carry after the loop without a further check.
    const ServerFrame frame = parseServerFrame(rest, carryCapacity - 16);
    if (frame.status == ServerFrame::Status::More) break;
    if (frame.status == ServerFrame::Status::Bad) {
      fail(conn, ErrorKind::Protocol, frame.why);
      return;
    }
    rest.remove_prefix(frame.length);
    // After false the slot may already be in a new churn session, so its carry must not be written
    // again.
    if (!handleFrame(conn, frame.opcode, frame.fin, frame.payload, now)) return;
  }
  std::memmove(conn.carry.data(), rest.data(), rest.size());
  conn.carryLength = static_cast<std::uint16_t>(rest.size());
  if (!writeBuffer_.empty()) flush(conn);
}

void Worker::onUpgraded(Conn& conn, std::int64_t now) {
  conn.state = State::Open;
  --connecting_;
  conn.failures = 0;
  bump(counters_.opened);
  bump(counters_.open);
  counters_.lastOpenNs.store(now, std::memory_order_relaxed);
  upgradeHistogram_->record(static_cast<std::uint64_t>(now - conn.sessionStart));
  switch (options_.mode) {
    case Mode::Run:
      // closeAllOpen passes over run connections that are not yet open, so a late one is given its
      // close frame here.
      if (closing_ || now >= control_.measureEnd.load(std::memory_order_relaxed)) {
        queueClose(conn);
      } else {
        // Fills the pipeline. From then on handleFrame adds one request per reply, which keeps
        // `depth` of them in flight.
        queueRequests(conn, options_.depth);
      }
      break;
    case Mode::Churn:
    case Mode::Storm: queueRequests(conn, 1); break;
    case Mode::Idle:
      if (closing_) queueClose(conn);
      break;
    case Mode::Hostile:
    case Mode::Memory: break;  // have engines of their own
  }
}

// Returns false when the connection was given up.
bool Worker::handleFrame(Conn& conn, std::uint8_t opcode, bool fin, std::string_view payload, std::int64_t now) {
  if (!fin) {
    fail(conn, ErrorKind::Protocol, "fragmented server message");
    return false;
  }
  if (opcode == 1) {
    if ((conn.state != State::Open && conn.state != State::Closing) || conn.inFlight == 0) {
      fail(conn, ErrorKind::Protocol, "text message without a request");
      return false;
    }
    const std::uint32_t depth = options_.mode == Mode::Run ? options_.depth : 1;
    const std::int64_t sent = conn.sendTimes[conn.oldest];
    // Replies are matched to requests by order alone: the oldest send time is used up and the ring
    // position moves on, from 3 back to 0 with a depth of 4.
    conn.oldest = conn.oldest + 1 == depth ? 0 : conn.oldest + 1;
    --conn.inFlight;
    if (!isInitReply(payload)) {
      // The stream is still in step: count the fault and go on.
      bump(counters_.errors);
      const auto kind = static_cast<std::size_t>(ErrorKind::BadReply);
      if (errorCounts_[kind]++ == 0) {
        firstErrors_[kind] = "unexpected reply: " + ascii::printable(payload.substr(0, 120));
      }
    } else {
      bump(counters_.repliesTotal);
      if ((options_.mode == Mode::Run && inWindow(now)) || (options_.mode == Mode::Storm && !conn.settled)) {
        bump(counters_.replies);
        histogram_->record(static_cast<std::uint64_t>(now - sent));
      }
    }
    if (options_.mode == Mode::Storm) {
      // One request, one reply: the connection is held until closeAll.
      settle(conn, now);
      return true;
    }
    if (conn.state != State::Open) return true;
    if (options_.mode == Mode::Churn) {
      queueClose(conn);
    } else if (!closing_ && now < control_.measureEnd.load(std::memory_order_relaxed)) {
      queueRequests(conn, 1);
    }
    return true;
  }
  if (opcode == 8) {
    if (conn.state != State::Closing) {
      std::string why = "server closed";
      if (payload.size() >= 2) {
        // The code is big-endian: bytes 3 and 233 give 3 * 256 + 233 = 1001.
        why += " with code " +
               std::to_string((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
      }
      fail(conn, ErrorKind::Closed, why);
      return false;
    }
    if (payload != goingAwayPayload) {
      fail(conn, ErrorKind::Protocol, "close echo without code 1001");
      return false;
    }
    bump(counters_.echoes);
    // The socket stays open, since the server is expected to close first; its end of stream then
    // completes the session in onServerFin.
    conn.state = State::AwaitFin;
    return true;
  }
  fail(conn, ErrorKind::Protocol, "unexpected server frame opcode " + std::to_string(opcode));
  return false;
}

void Worker::onServerFin(Conn& conn, std::int64_t now) {
  bump(counters_.fins);
  if (options_.mode == Mode::Churn) {
    bump(counters_.sessionsTotal);
    if (inWindow(now)) {
      bump(counters_.sessions);
      // For churn the recorded time is that of the whole session, from the start of connect to the
      // server's FIN.
      histogram_->record(static_cast<std::uint64_t>(now - conn.sessionStart));
    }
  }
  // Must come before the state changes, as release reads the state to take the connection off the
  // open count.
  release(conn);
  if (options_.mode == Mode::Churn && !closing_ && now < control_.measureEnd.load(std::memory_order_relaxed)) {
    startConnect(conn);
    return;
  }
  conn.state = State::Done;
  ++done_;
}

void Worker::queueRequests(Conn& conn, unsigned n) {
  const std::size_t at = writeBuffer_.size();
  writeBuffer_.resize(at + static_cast<std::size_t>(n) * requestFrameBytes);
  for (unsigned i = 0; i < n; ++i) writeRequestFrame(writeBuffer_.data() + at + i * requestFrameBytes, random_.next());
  // The new frames have no send time yet; queued tells flush how many to stamp.
  conn.queued += n;
}

void Worker::queueClose(Conn& conn) {
  const std::size_t at = writeBuffer_.size();
  writeBuffer_.resize(at + closeFrameBytes);
  writeCloseFrame(writeBuffer_.data() + at, random_.next());
  // The state changes when the frame is queued, not when it is sent. From then on handleFrame adds
  // no requests and accepts a close echo.
  conn.state = State::Closing;
}

// Writes the write buffer, which holds bytes for `conn` only, stamping the
// requests in it.
void Worker::flush(Conn& conn) {
  if (conn.queued > 0) {
    const std::uint32_t depth = options_.mode == Mode::Run ? options_.depth : 1;
    // Taken before send, so time that bytes spend waiting in `pending` is part of the measured
    // latency.
    const std::int64_t t = nowNs();
    for (std::uint32_t i = 0; i < conn.queued; ++i) {
      // The next free position lies behind the requests in flight. With a depth of 4, oldest 3 and
      // 2 in flight, 5 wraps to 1. One subtraction is enough while no more than `depth` requests
      // are outstanding.
      std::uint32_t slot = conn.oldest + conn.inFlight;
      if (slot >= depth) slot -= depth;
      conn.sendTimes[slot] = t;
      ++conn.inFlight;
    }
    conn.queued = 0;
  }
  if (!conn.pending.empty()) {
    // Earlier bytes are still waiting: keep the order.
    conn.pending.append(writeBuffer_);
    writeBuffer_.clear();
    writePending(conn);
    return;
  }
  const std::size_t size = writeBuffer_.size();
  const ssize_t n = ::send(conn.fd, writeBuffer_.data(), size, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    const int error = errno;
    writeBuffer_.clear();
    if (conn.state == State::Handshaking) noteRefusedOrReset(error);
    fail(conn, conn.state == State::Handshaking ? ErrorKind::Handshake : ErrorKind::Closed, errnoText("send", error));
    return;
  }
  // A full socket buffer counts as zero bytes sent. If 200 of 500 bytes are taken, the last 300
  // wait in `pending`.
  const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (sent < size) conn.pending.assign(writeBuffer_.data() + sent, size - sent);
  writeBuffer_.clear();
  watchWritable(conn);
}

void Worker::writePending(Conn& conn) {
  const ssize_t n = ::send(conn.fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    fail(conn, ErrorKind::Closed, errnoText("send", errno));
    return;
  }
  if (n > 0) conn.pending.erase(0, static_cast<std::size_t>(n));
  watchWritable(conn);
}

// Asks for EPOLLOUT exactly while bytes wait in `pending`.
void Worker::watchWritable(Conn& conn) {
  const bool want = !conn.pending.empty();
  if (want == conn.wantOut) return;
  conn.wantOut = want;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  event.data.ptr = &conn;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &event);
}

// Counts the error, releases the socket, then retires the slot or, in churn, restarts it. Callers
// must return at once, as conn may belong to a new session afterwards.
void Worker::fail(Conn& conn, ErrorKind kind, std::string_view why) {
  bump(counters_.errors);
  if (options_.mode == Mode::Storm) {
    if (closing_) bump(counters_.closeErrors);
    settle(conn, nowNs());
  }
  const auto k = static_cast<std::size_t>(kind);
  if (errorCounts_[k]++ == 0) firstErrors_[k] = std::string(why);
  const bool upgraded = conn.state == State::Open || conn.state == State::Closing || conn.state == State::AwaitFin;
  if (!upgraded) bump(counters_.failedOpens);
  if (conn.state == State::Connecting || conn.state == State::Handshaking) --connecting_;
  release(conn);
  // A churn slot tries again unless it keeps failing or the time is up.
  if (options_.mode == Mode::Churn && !closing_ && ++conn.failures < 3 &&
      nowNs() < control_.measureEnd.load(std::memory_order_relaxed) && !control_.stop.load(std::memory_order_relaxed)) {
    // The third failure in a row retires the slot; onUpgraded sets the count back to 0.
    // startConnect can itself fail and come back here, and the same count ends that recursion.
    startConnect(conn);
    return;
  }
  conn.state = State::Done;
  ++done_;
}

// Closes the socket of a connection that is done with its session.
void Worker::release(Conn& conn) {
  if (conn.state == State::Open || conn.state == State::Closing || conn.state == State::AwaitFin) {
    // Adding the largest 64-bit value wraps around and so takes one away: 5 becomes 4.
    bump(counters_.open, std::uint64_t(0) - 1);
  }
  if (conn.fd >= 0) {
    ::close(conn.fd);  // also leaves the epoll set
    conn.fd = -1;
  }
  conn.pending.clear();
  conn.wantOut = false;
  conn.carryLength = 0;
}

void Worker::closeAllOpen() {
  // Set before the flushes below, so that a send failing there counts among the storm's
  // closeErrors and does not make churn reconnect.
  closing_ = true;
  const bool storm = options_.mode == Mode::Storm;
  for (Conn& conn : conns_) {
    if (conn.state == State::Idle) {
      // Never started: nothing to close.
      if (storm) bump(counters_.noUpgrade);
      conn.state = State::Done;
      ++done_;
      continue;
    }
    if (storm && (conn.state == State::Connecting || conn.state == State::Handshaking)) {
      // The storm's time is up before this one's upgrade: left, not failed.
      bump(counters_.noUpgrade);
      --connecting_;
      release(conn);
      conn.state = State::Done;
      ++done_;
      continue;
    }
    if (conn.fd < 0 || conn.state != State::Open) continue;
    if (storm && !conn.settled) bump(counters_.noReply);
    writeBuffer_.clear();
    queueClose(conn);
    flush(conn);
  }
  // The idle slots were just marked Done, so startPending must not start them.
  nextToStart_ = conns_.size();
}

void Worker::settle(Conn& conn, std::int64_t now) {
  // A storm connection that was answered can still fail while closing. It settles once, and
  // lastSettledNs is not moved by the later failure.
  if (conn.settled) return;
  conn.settled = true;
  bump(counters_.settled);
  counters_.lastSettledNs.store(now, std::memory_order_relaxed);
}

void Worker::noteRefusedOrReset(int error) {
  if (error == ECONNREFUSED) bump(counters_.refused);
  if (error == ECONNRESET || error == EPIPE) bump(counters_.reset);
}

}  // namespace cardtable::bench
