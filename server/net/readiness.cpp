// The poller of an event loop: its epoll set, watched by the loop's
// reactor, and the waits of its sockets.
#include "net/readiness.hpp"

#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "net/io.hpp"

namespace cardtable::net {

namespace {
// Registered for input and output at once, edge-triggered: a socket's
// registration is never changed while it is open.
constexpr std::uint32_t socketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// The most events taken in one go: a bounded piece of the loop's turn.
constexpr int eventBatch = 256;
}  // namespace

Poller::Poller(asio::execution_context& context)
    : service(context), loop_(static_cast<asio::io_context&>(context)), fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  std::error_code error;
  descriptor_ = std::make_unique<ReactorDescriptor>(loop_, fd_, error);
  if (error) {
    ::close(fd_);
    throw std::system_error(error, "epoll_ctl");
  }
}

Poller::~Poller() {
  descriptor_.reset();
  ::close(fd_);
}

// Looked up once per socket: a cache by the loop's address could outlive
// the loop and name a new one's poller.
Poller& Poller::of(asio::io_context& loop) { return asio::use_service<Poller>(loop); }

void Poller::add(Socket& socket, std::error_code& error) {
  epoll_event event{};
  event.events = socketEvents;
  event.data.ptr = &socket;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, socket.fd_, &event) != 0) {
    error = std::error_code(errno, std::system_category());
    return;
  }
  socket.registered_ = true;
  ++registered_;
  if (state_ == State::Idle) watch();
}

void Poller::moved(Socket& socket) {
  epoll_event event{};
  event.events = socketEvents;
  event.data.ptr = &socket;
  if (::epoll_ctl(fd_, EPOLL_CTL_MOD, socket.fd_, &event) == 0) return;
  // Its events would name the socket's old place: it takes none. Its
  // waits end as aborted, and reading fails with that.
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, socket.fd_, &event);
  socket.registered_ = false;
  socket.lost_ = true;
  --registered_;
}

void Poller::post(Resumer resumer) {
  asio::post(loop_, [resumer] { resumer(); });
}

void Poller::watch() {
  state_ = State::Watching;
  if (watch_.queued) return;
  watch_.queued = true;
  descriptor_->startReadWait(watch_);
}

void Poller::ready() {
  state_ = State::Taking;
  if (!takeEvents()) {
    // A full batch: the rest after what the loop has queued meanwhile.
    asio::post(loop_, [this] { ready(); });
    return;
  }
  if (registered_ != 0)
    watch();
  else
    state_ = State::Idle;
}

bool Poller::takeEvents() {
  epoll_event events[eventBatch];
  const int n = ::epoll_wait(fd_, events, eventBatch, 0);
  if (n < 0) return errno != EINTR;
  // Every socket's notes first, then its waiter: a waiter that runs may
  // close its own socket, never another's, so no event is left naming a
  // socket that is gone.
  Resumer waiters[eventBatch];  // not zeroed: only those filed in are read
  int ready = 0;
  for (int i = 0; i < n; ++i) {
    Socket& socket = *static_cast<Socket*>(events[i].data.ptr);
    socket.note(events[i].events);
    if (socket.waiter_ && socket.waitEnds()) waiters[ready++] = std::exchange(socket.waiter_, {});
  }
  for (int i = 0; i < ready; ++i) waiters[i]();
  return n < eventBatch;
}

void ReadinessWait::start(Resumer resumer) {
  Socket& s = socket_;
  s.aborted_ = false;
  if (!s.registered_) {
    // The first wait registers the socket. Registered edge-triggered, it
    // is announced at once what is there already.
    std::error_code error;
    if (!s.lost_ && s.fd_ >= 0) s.poller_->add(s, error);
    if (!s.registered_) {
      s.lost_ = true;
      s.aborted_ = true;
      s.poller_->post(resumer);
      return;
    }
  }
  s.waitsForWrite_ = kind_ == WaitKind::Write;
  // A read that may have left input goes again at once; otherwise a wait
  // ends at once when what it waits for was announced since the last read
  // or write began.
  if (kind_ == WaitKind::ReadRearmed || s.waitEnds()) {
    s.poller_->post(resumer);
    return;
  }
  s.waiter_ = resumer;
}

std::error_code ReadinessWait::await_resume() const noexcept {
  return socket_.aborted_ ? std::error_code(asio::error::operation_aborted) : std::error_code();
}

}  // namespace cardtable::net
