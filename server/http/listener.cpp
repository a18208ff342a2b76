// The listener: resolve and open the listen address, then accept on this
// thread and hand each connection to the worker event loop with the fewest
// open connections; what one wake-up of this thread takes goes to each
// worker in one hand-over.
#include "http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "http/address.hpp"
#include "net/io.hpp"
#include "net/task.hpp"
#include "net/turn.hpp"

namespace cardtable::http {

namespace {

using asio::ip::tcp;

// The host's maximum queue of pending connections.
int listenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (file >> value && value > 0) return value;
  return 128;
}

bool isTemporaryAcceptError(const std::error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT: return error.category() == std::system_category() || error.category() == asio::system_category();
    default: return false;
  }
}

std::string durationText(std::chrono::milliseconds wait) {
  if (wait.count() >= 1000 && wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

// Accepted connections inherit these from the listener (Linux copies the
// listener's socket options into each connection), so accepting costs no
// further system calls: TCP keep-alive every 15 s and no Nagle delay.
void configureListener(tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int on = 1;
  const int period = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accepts one connection, non-blocking; returns its descriptor and tells
// the peer's address.
int acceptOne(tcp::acceptor& acceptor, tcp::endpoint& peer, std::error_code& error) {
  error.clear();
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return fd;
  }
  peer.resize(length);
  return fd;
}

// Runs on the worker that serves the connection, so that everything the
// connection allocates is allocated and freed on that worker's thread.
void startConnection(asio::io_context& context, int fd, const tcp::endpoint& peer, Handler handler) {
  // The descriptor is non-blocking from accept4 already; the I/O layer
  // reads and writes it directly.
  net::Socket socket(context);
  socket.adoptAccepted(fd);
  // The address is printed only if the log needs it.
  try {
    net::spawn(serveConnection(std::move(socket), peer, handler),
               [peer](const std::exception_ptr& failure) { logPanic(net::endpointText(peer), failure); });
  } catch (const std::bad_alloc&) {
    // No memory for the connection's coroutines: it is closed unanswered
    // (by the socket, wherever it is by then), and the worker goes on.
  }
}

unsigned workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// A worker's thread needs little stack: a connection's state lives in its
// coroutine frames on the heap, and nothing recurses on what a client sends.
// A small one keeps the threads' share of the address space small, which
// RLIMIT_DATA counts. The sanitizers' instrumentation takes more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t workerStackBytes = std::size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t workerStackBytes = std::size_t{8} << 20;
#else
constexpr std::size_t workerStackBytes = std::size_t{256} << 10;
#endif
#else
constexpr std::size_t workerStackBytes = std::size_t{256} << 10;
#endif

// Starts a thread that runs `run(context)` for the life of the process
// (it is never joined). Throws std::system_error when it cannot.
void startThread(void (*run)(void* context), void* context) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, workerStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  struct Start {
    void (*run)(void*);
    void* context;
  };
  auto* start = new Start{run, context};
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        const Start s = *static_cast<Start*>(raw);
        delete static_cast<Start*>(raw);
        s.run(s.context);
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    throw std::system_error(error, std::system_category(), "pthread_create");
  }
}

// A connection the accepting thread has taken, on its way to its worker.
struct Accepted {
  int fd;
  tcp::endpoint peer;
};

// One event loop on its own thread, whose turns (net/turn.hpp) end with
// the games set aside, the log write and the connections waiting for it.
class Worker {
 public:
  Worker() : context_(1), guard_(context_.get_executor()) {
    // Asio opens an event loop's own descriptors (epoll, its wake-up event,
    // its timer) when the loop first gets a socket or a timer, and the
    // poller its epoll set. Do that now, while descriptors are free, not
    // when the process has run out of them.
    tcp::socket socket(context_);
    asio::steady_timer timer(context_);
    asio::use_service<net::Poller>(context_);
    startThread([](void* self) { static_cast<Worker*>(self)->run(); }, this);
  }
  // Connections handed over and not yet closed.
  unsigned openConnections() const { return open_.load(std::memory_order_relaxed); }
  // Counts a connection the accepting thread has chosen this worker for,
  // before it is handed over: the next choice sees it.
  void count() { open_.fetch_add(1, std::memory_order_relaxed); }
  // Hands over connections the accepting thread has just accepted (and
  // counted), all of them in one post: one wake-up of the worker for
  // what one wake-up of the accepting thread took.
  // Connections that cannot be handed over, for want of memory, are
  // closed unanswered, and the accepting thread goes on.
  void adopt(std::vector<Accepted>& batch, Handler handler) {
    Start start{this, std::exchange(batch, {}), handler};
    try {
      asio::post(context_, std::move(start));  // the handler is moved only once its memory is had
    } catch (const std::bad_alloc&) {
      for (const Accepted& accepted : start.batch) ::close(accepted.fd);
      open_.fetch_sub(static_cast<unsigned>(start.batch.size()), std::memory_order_relaxed);
    }
  }

 private:
  void run() {
    net::Turn& turn = net::Turn::current();
    turn.attach(context_);
    turn.keepHouse();
    net::countClosedSocketsIn(open_);
    context_.run();
  }
  // The hand-over of a batch, run on the worker.
  struct Start {
    Worker* worker;
    std::vector<Accepted> batch;
    Handler handler;
    void operator()() const {
      for (const Accepted& accepted : batch) startConnection(worker->context_, accepted.fd, accepted.peer, handler);
    }
  };

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // On a cache line of its own: the accepting thread reads it for every
  // connection, and this worker's thread writes it.
  alignas(64) std::atomic<unsigned> open_{0};
};

// The most connections taken in one go before they are handed over.
constexpr int acceptBatch = 64;

// Deals accepted connections to the workers: each to the worker with the
// fewest open connections, the first in turn on a tie. A worker slowed
// down (one sharing its CPU with the accepting thread, say) keeps its
// connections longer and so is given fewer. What is dealt is handed over,
// each worker's share in one post, by handOver().
class Dealer {
 public:
  Dealer(const std::vector<std::unique_ptr<Worker>>& workers, Handler handler)
      : workers_(workers), handler_(handler), dealt_(workers.size()) {}

  void deal(int fd, const tcp::endpoint& peer) {
    std::size_t chosen = next_;
    unsigned fewest = workers_[next_]->openConnections();
    for (std::size_t i = 1; i < workers_.size() && fewest > 0; ++i) {
      const std::size_t candidate = (next_ + i) % workers_.size();
      const unsigned open = workers_[candidate]->openConnections();
      if (open < fewest) {
        chosen = candidate;
        fewest = open;
      }
    }
    next_ = (chosen + 1) % workers_.size();
    try {
      dealt_[chosen].push_back({fd, peer});
    } catch (const std::bad_alloc&) {
      ::close(fd);  // no memory to hand it over: closed unanswered
      return;
    }
    workers_[chosen]->count();
  }

  void handOver() {
    for (std::size_t i = 0; i < dealt_.size(); ++i)
      if (!dealt_[i].empty()) workers_[i]->adopt(dealt_[i], handler_);
  }

 private:
  const std::vector<std::unique_ptr<Worker>>& workers_;
  Handler handler_;
  std::vector<std::vector<Accepted>> dealt_;
  std::size_t next_ = 0;
};

}  // namespace

std::string listenAndServe(const std::string& addr, Handler handler) {
  auto endpoint = resolveListenAddress(addr);
  if (!endpoint) return endpoint.error();
  const std::string shown = addr.empty() ? std::string(":80") : addr;

  asio::io_context acceptContext(1);
  tcp::acceptor acceptor(acceptContext);
  std::error_code error;
  const auto fail = [&](std::string_view step) {
    return "listen tcp " + shown + ": " + std::string(step) + ": " + net::systemText(error);
  };
  acceptor.open(endpoint->protocol(), error);
  if (error) return fail("socket");
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), error);
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  acceptor.bind(*endpoint, error);
  if (error) return fail("bind");
  acceptor.listen(listenBacklog(), error);
  if (error) return fail("listen");
  configureListener(acceptor);
  const std::string listening = net::endpointText(acceptor.local_endpoint(error));

  // The workers run until the process ends: this function returns only for
  // the process to end, so they are never destroyed (and never joined).
  auto& workers = *new std::vector<std::unique_ptr<Worker>>();
  const unsigned count = workerCount();
  try {
    for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
  } catch (const std::system_error& e) {
    // An event loop could not get its descriptors: serving cannot start.
    return e.what();
  }

  acceptor.non_blocking(true, error);
  if (error) return fail("socket");
  // The thread waits for pending connections in an epoll set of its own,
  // in which the listener stays registered: poll(2) would add this thread
  // to the listener's wait queue and take it off again at every wait,
  // under the lock the clients' handshakes take to queue connections.
  const int readiness = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listenerEvent{};
  listenerEvent.events = EPOLLIN;
  if (readiness < 0 || ::epoll_ctl(readiness, EPOLL_CTL_ADD, acceptor.native_handle(), &listenerEvent) != 0) {
    error = std::error_code(errno, std::system_category());
    return fail("socket");
  }
  Dealer dealer(workers, handler);
  std::chrono::milliseconds wait{0};
  for (;;) {
    // Every connection pending, up to a batch, then each worker's share of
    // them in one hand-over; then a wait until more are pending.
    for (int taken = 0; taken < acceptBatch; ++taken) {
      tcp::endpoint peer;
      const int fd = acceptOne(acceptor, peer, error);
      if (!error) {
        wait = std::chrono::milliseconds(0);
        dealer.deal(fd, peer);
        continue;
      }
      if (error.value() == EINTR) continue;
      if (error.value() == EAGAIN || error.value() == EWOULDBLOCK) break;
      dealer.handOver();
      std::string text = "accept tcp " + listening + ": " + net::systemText(error);
      if (!isTemporaryAcceptError(error)) return text;
      wait = wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
      log::printf("http: Accept error: %v; retrying in %v", {text, durationText(wait)});
      std::this_thread::sleep_for(wait);
    }
    dealer.handOver();
    epoll_event pending;
    ::epoll_wait(readiness, &pending, 1, -1);  // interrupted or not, accept4 tells what there is
  }
}

}  // namespace cardtable::http
