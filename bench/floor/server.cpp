// The epoll loop of one cardtable-floor thread. Level-triggered, one read
// of at most 64 KiB per readiness; all that a read's bytes answer goes out
// in one write(2). A connection whose output the socket does not take is
// not read again until it has been written.
#include "floor/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "floor/exchange.hpp"

namespace cardtable::floorserver {
namespace {

// Serves one listener and its connections on a single thread with non-blocking sockets. run routes
// each event: the listener's goes to acceptAll, a connection with pending output to onWritable,
// and others to onReadable. Bytes read are joined to the connection's carry in in_, answer turns
// them into out_, and write sends that or parks the rest in pending. The connections share in_,
// out_ and replies_, which works because one is handled to its end before the next. drop deletes
// the Conn, so callers return without touching it again.
constexpr std::size_t readChunk = 64 * 1024;
constexpr int maxEvents = 512;

struct Conn {
  int fd = -1;
  bool upgraded = false;
  bool closing = false;  // closed once `pending` is written
  std::string carry;     // a head or a frame not yet whole
  std::string pending;   // output the socket did not take
};

class Loop {
 public:
  Loop(int listener, unsigned thread)
      : listener_(listener),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        in_(maxHead + maxFrame + readChunk),
        replies_(thread) {}

  void run();

 private:
  void acceptAll();
  void onReadable(Conn* conn);
  void answer(Conn* conn, std::size_t size);
  void write(Conn* conn, bool closeAfter);
  void onWritable(Conn* conn);
  void watch(Conn* conn, std::uint32_t events);
  void drop(Conn* conn);

  int listener_;
  int epoll_;
  // Holds the largest carry and a full read behind it. The carry is at most maxHead bytes before
  // the upgrade and shorter than maxFrame after it, so the copy in onReadable fits.
  std::vector<char> in_;
  std::string out_;
  Replies replies_;
};

void Loop::run() {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the listener
  if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) return;
  epoll_event events[maxEvents];
  for (;;) {
    // An interrupted wait gives -1, and the loop below then has nothing to do.
    const int n = epoll_wait(epoll_, events, maxEvents, -1);
    for (int i = 0; i < n; ++i) {
      // A descriptor appears at most once in a batch, so dropping one connection leaves no stale
      // pointer among the events still to come.
      auto* conn = static_cast<Conn*>(events[i].data.ptr);
      if (conn == nullptr) {
        acceptAll();
      } else if (!conn->pending.empty()) {
        onWritable(conn);
      } else {
        onReadable(conn);
      }
    }
  }
}

void Loop::acceptAll() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none left, or no descriptor: the listener stays ready
    const int one = 1;
    // Answers are small, and Nagle's algorithm could hold one back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = conn.get();
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    // Until this line the unique_ptr frees the Conn if registration fails; from here on only the
    // event's pointer leads to it.
    conn.release();  // owned by the epoll set until drop()
  }
}

void Loop::onReadable(Conn* conn) {
  const std::size_t carried = conn->carry.size();
  std::memcpy(in_.data(), conn->carry.data(), carried);
  const ssize_t n = ::read(conn->fd, in_.data() + carried, readChunk);
  // The carry has not been cleared yet, so nothing is lost by returning here and reading again at
  // the next event.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(conn);
    return;
  }
  conn->carry.clear();
  answer(conn, carried + static_cast<std::size_t>(n));
}

// Takes the head, then the frames, of the `size` bytes in in_.
void Loop::answer(Conn* conn, std::size_t size) {
  out_.clear();
  std::size_t at = 0;
  if (!conn->upgraded) {
    const Head head = readHead({in_.data(), size});
    if (head.status == Head::Status::More) {
      conn->carry.assign(in_.data(), size);
      return;
    }
    if (head.status == Head::Status::Bad) {
      out_ = badRequest;
      write(conn, true);
      return;
    }
    // Goes into out_ first, so that answers to frames that came in the same read follow the 101 in
    // one write.
    appendSwitching(out_, head.key);
    conn->upgraded = true;
    at = head.length;
  }
  const Taken taken = takeFrames({in_.data() + at, size - at}, out_, replies_);
  // in_ is reused by the next connection, so the start of an unfinished frame has to be copied
  // out.
  if (!taken.close) conn->carry.assign(in_.data() + at + taken.length, size - at - taken.length);
  if (!out_.empty() || taken.close) write(conn, taken.close);
}

void Loop::write(Conn* conn, bool closeAfter) {
  const ssize_t n = out_.empty() ? 0 : ::write(conn->fd, out_.data(), out_.size());
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    drop(conn);
    return;
  }
  // EAGAIN and EINTR count as zero bytes written, which sends the whole output to pending.
  const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (written == out_.size()) {
    if (closeAfter) drop(conn);
    return;
  }
  conn->pending.assign(out_, written);
  conn->closing = closeAfter;
  // Waiting for EPOLLOUT alone stops the reading, so a client that does not read cannot make
  // pending grow.
  watch(conn, EPOLLOUT);
}

void Loop::onWritable(Conn* conn) {
  const ssize_t n = ::write(conn->fd, conn->pending.data(), conn->pending.size());
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    drop(conn);
    return;
  }
  if (n > 0) conn->pending.erase(0, static_cast<std::size_t>(n));
  if (!conn->pending.empty()) return;
  if (conn->closing) {
    drop(conn);
    return;
  }
  // Level-triggered epoll reports input that arrived in the meantime at the next wait.
  watch(conn, EPOLLIN);
}

void Loop::watch(Conn* conn, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = conn;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, conn->fd, &event);
}

void Loop::drop(Conn* conn) {
  ::close(conn->fd);  // also leaves the epoll set
  delete conn;
}

}  // namespace

std::expected<int, std::string> listenOn(const Settings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved =
      getaddrinfo(settings.host.empty() ? nullptr : settings.host.c_str(), settings.port.c_str(), &hints, &found);
  if (resolved != 0) return std::unexpected("resolve " + settings.host + ": " + gai_strerror(resolved));
  // Frees the address list on each return below, and only after bind has used it.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to be set before bind and on each of the sockets, or the second thread's bind to the same
  // port would fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // The kernel cuts the queue to net.core.somaxconn.
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 65535) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen on " + settings.host + ":" + settings.port + ": " + why);
  }
  return fd;
}

void serve(int listener, unsigned thread) { Loop(listener, thread).run(); }

}  // namespace cardtable::floorserver
