// Soak test: the whole server in this process, driven for SOAK_SECONDS
// (default 20) by thousands of concurrent loopback clients of mixed conduct;
// afterwards its state, descriptors, memory and log are checked.
//
// The clients are state machines on non-blocking sockets, several hundred
// per thread on one epoll each. Each follows a script of sends and
// expectations; anything the server answers that the protocol does not
// allow is a failure with the client's kind, step and the bytes it got.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "http/listener.hpp"
#include "main/registry.hpp"
#include "main/ws.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Process figures.

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;  // includes the directory's own descriptor, every time
}

std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Resident memory once the allocator has handed back what it can.
std::size_t trimmedResidentKiB() {
  ::malloc_trim(0);
  return residentKiB();
}

// Bytes the allocator holds for the program, all threads together.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

unsigned soakSeconds() {
  const char* text = std::getenv("SOAK_SECONDS");
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 ? static_cast<unsigned>(value) : 20;
}

template <typename Done>
bool waitUntil(Done done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The log, read from a pipe and checked line by line as it arrives.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY/MM/DD HH:MM:SS" at `at`.
bool stampAt(std::string_view line, std::size_t at) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (line.size() < at + shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[at + i];
    if (shape[i] == 'd' ? !isDigit(c) : c != shape[i]) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct LogTally {
  std::uint64_t lines = 0;
  std::uint64_t gameInitEnvelopes = 0;  // {game.init <nil>} and {game.init [...]} alike
  std::uint64_t otherEnvelopes = 0;
  std::uint64_t initializing = 0;
  std::uint64_t closedConnection = 0;
  std::uint64_t failedToRead = 0;
  std::uint64_t failedWrites = 0;  // read loops ended by a remembered write failure
  std::uint64_t upgradeRefused = 0;
  std::uint64_t acceptErrors = 0;
  std::uint64_t bad = 0;
  std::vector<std::string> badLines;  // the first few
};

// Lives as long as the process: the server may log until the very end.
class LogCapture {
 public:
  static std::shared_ptr<LogCapture> start() {
    auto capture = std::make_shared<LogCapture>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    capture->readEnd_ = fds[0];
    capture->writeEnd_ = fds[1];
    ::fcntl(capture->writeEnd_, F_SETPIPE_SZ, 1 << 20);
    std::thread([capture] { capture->drain(); }).detach();
    return capture;
  }
  int descriptor() const { return writeEnd_; }

  LogTally tally() {
    std::lock_guard guard(lock_);
    return tally_;
  }
  // Bytes received after the last line feed: a line still being written.
  std::size_t unfinished() {
    std::lock_guard guard(lock_);
    return pending_.size();
  }

 private:
  void drain() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(readEnd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard guard(lock_);
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
        take(std::string_view(pending_).substr(start, end - start));
      pending_.erase(0, start);
    }
  }

  void take(std::string_view line) {
    ++tally_.lines;
    if (!classify(line)) {
      ++tally_.bad;
      if (tally_.badLines.size() < 20) tally_.badLines.emplace_back(line);
    }
  }

  // Whether `line` is one whole log line of a kind this server writes.
  bool classify(std::string_view line) {
    if (!stampAt(line, 0) || line.size() < 21 || line[19] != ' ') return false;
    // A second time stamp inside the line: two entries ran together.
    for (std::size_t at = line.find('/', 20); at != std::string_view::npos; at = line.find('/', at + 1))
      if (at >= 4 && stampAt(line, at - 4)) return false;
    const std::string_view message = line.substr(20);
    if (message == "Initializing game") return ++tally_.initializing, true;
    if (message == "closed connection") return ++tally_.closedConnection, true;
    if (startsWith(message, "Failed to read message ")) {
      ++tally_.failedToRead;
      const std::string_view error = message.substr(23);
      static constexpr std::string_view known[] = {"websocket: ", "invalid character ", "json: cannot unmarshal ",
                                                   "read tcp 127.0.0.1:", "write tcp 127.0.0.1:"};
      if (error == "unexpected EOF" || error == "EOF") return true;
      if (startsWith(error, "write tcp ")) ++tally_.failedWrites;
      return std::any_of(std::begin(known), std::end(known), [&](std::string_view k) { return startsWith(error, k); });
    }
    if (message ==
        "websocket: the client is not using the websocket protocol: "
        "'upgrade' token not found in 'Connection' header")
      return ++tally_.upgradeRefused, true;
    if (startsWith(message, "{game.init ") && message.back() == '}') return ++tally_.gameInitEnvelopes, true;
    if (startsWith(message, "{") && message.back() == '}') return ++tally_.otherEnvelopes, true;
    if (startsWith(message, "http: Accept error: ")) return ++tally_.acceptErrors, true;
    return false;
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::mutex lock_;
  std::string pending_;
  LogTally tally_;
};

// ---------------------------------------------------------------------------
// Wire forms.

constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
// RFC 6455 section 1.3: the accept value for that key.
constexpr std::string_view switching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
constexpr std::string_view replyHead = R"({"type":"game.init.result","data":{"gameID":")";
constexpr std::string_view replyTail = "\"}}\n";
using GameId = std::array<char, 36>;

// The IDs of the games the clients were told about, in blocks of 1 MiB that
// this list maps itself, outside the allocator the server shares with this
// process: growing, joining and freeing it copies nothing, and leaves no
// pages behind with the allocator to be counted as the server's.
class GameIds {
 public:
  GameIds() = default;
  GameIds(GameIds&& other) noexcept { *this = std::move(other); }
  GameIds& operator=(GameIds&& other) noexcept {
    if (this != &other) {
      clear();
      std::swap(head_, other.head_);
      std::swap(size_, other.size_);
    }
    return *this;
  }
  ~GameIds() { clear(); }

  void push_back(const GameId& id) {
    if (head_ == nullptr || head_->used == perBlock) {
      void* pages = ::mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      head_ = new (pages) Block{head_, 0};
    }
    head_->ids()[head_->used++] = id;
    ++size_;
  }
  std::size_t size() const { return size_; }
  // The pages of its blocks that have been written, all it can hold resident.
  std::size_t touchedBytes() const {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t bytes = 0;
    for (const Block* b = head_; b != nullptr; b = b->next)
      bytes += (sizeof(Block) + b->used * sizeof(GameId) + page - 1) / page * page;
    return bytes;
  }
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Block* b = head_; b != nullptr; b = b->next)
      for (std::size_t i = 0; i < b->used; ++i) visit(b->ids()[i]);
  }
  // Takes over the blocks of `other`, which is left empty.
  void splice(GameIds&& other) {
    if (other.head_ == nullptr) return;
    Block* last = other.head_;
    while (last->next != nullptr) last = last->next;
    last->next = head_;
    head_ = std::exchange(other.head_, nullptr);
    size_ += std::exchange(other.size_, 0);
  }
  void clear() {
    while (head_ != nullptr) ::munmap(std::exchange(head_, head_->next), blockBytes);
    size_ = 0;
  }

 private:
  static constexpr std::size_t blockBytes = std::size_t{1} << 20;
  struct Block {
    Block* next;
    std::size_t used;
    GameId* ids() { return reinterpret_cast<GameId*>(this + 1); }
    const GameId* ids() const { return reinterpret_cast<const GameId*>(this + 1); }
  };
  static constexpr std::size_t perBlock = (blockBytes - sizeof(Block)) / sizeof(GameId);
  Block* head_ = nullptr;
  std::size_t size_ = 0;
};

std::string upgradeRequest(std::string_view path) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct FrameShape {
  bool fin = true;
  std::uint8_t reserved = 0;  // bits 0x70 of byte 0
  bool masked = true;
};

// A client frame; the masking key comes from `rng`.
std::string clientFrame(std::mt19937_64& rng, std::uint8_t opcode, std::string_view payload, FrameShape shape = {}) {
  std::string f;
  f.push_back(static_cast<char>((shape.fin ? 0x80 : 0) | shape.reserved | opcode));
  const std::uint8_t maskBit = shape.masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (!shape.masked) return f.append(payload);
  const std::uint32_t mask = static_cast<std::uint32_t>(rng());
  char m[4];
  std::memcpy(m, &mask, 4);
  f.append(m, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ m[i % 4]));
  return f;
}

std::string closePayload(int code, std::string_view reason = {}) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p.append(reason);
}

bool isGameId(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!(isDigit(c) || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return bytes.size() > 64 ? out + "..." : out;
}

// ---------------------------------------------------------------------------
// Client scripts.

enum class Kind : std::uint8_t {
  Good,         // game.init, pings, close 1001
  Fragmented,   // game.init in fragments with pings between them
  Violation,    // a protocol violation after the upgrade
  NotUpgrade,   // a plain GET refused, then an upgrade on the same connection
  NoiseBefore,  // random bytes instead of a request head
  NoiseAfter,   // random bytes after the upgrade
  Vanish,       // the TCP connection closed without a close frame
  Reset,        // the TCP connection reset (SO_LINGER 0)
  NoRead,       // requests whose replies are never read
};
constexpr std::size_t kindCount = 9;
constexpr std::string_view kindNames[kindCount] = {
    "good", "fragmented", "violation", "not-upgrade", "noise-before", "noise-after", "vanish", "reset", "no-read"};
constexpr unsigned kindWeights[kindCount] = {24, 12, 12, 6, 10, 10, 10, 10, 6};

enum class Op : std::uint8_t {
  Send,           // queue `bytes`
  Expect101,      // the exact 101 response
  ExpectReply,    // a game.init.result text frame; its ID is recorded
  ExpectFrame,    // a frame with `opcode` and exactly `bytes` as payload
  ExpectRefusal,  // a whole 400 response to a request without upgrade headers
  ExpectHttp,     // the start of any HTTP/1.1 response
  ExpectEnd,      // the end of the stream (or a reset); input meanwhile is dropped
  ShutWrite,      // our side of the stream ends (after the queued bytes)
  Close,          // close (after the queued bytes)
  Reset,          // close with SO_LINGER 0 (after the queued bytes)
  StopReading,
  StartReading,
};

// What a queued Send counts towards in the client figures.
enum class Counts : std::uint8_t { Nothing, UpgradeRequest, PlainRequest, GoingAway };

struct Step {
  Op op;
  std::string bytes;
  std::uint8_t opcode = 0;
  Counts counts = Counts::Nothing;
};

struct Script {
  Kind kind;
  std::vector<Step> steps;
  int receiveBuffer = 0;  // SO_RCVBUF before connecting, when not 0
};

struct Violation {
  std::string_view reason;
  std::string (*frames)(std::mt19937_64& rng);
};

const std::vector<Violation>& violations() {
  static const std::vector<Violation> table = {
      {"incorrect mask flag", [](std::mt19937_64& r) { return clientFrame(r, Text, "{}", {.masked = false}); }},
      {"unexpected reserved bits 0x40",
       [](std::mt19937_64& r) { return clientFrame(r, Text, "{}", {.reserved = 0x40}); }},
      {"unexpected reserved bits 0x30",
       [](std::mt19937_64& r) { return clientFrame(r, Ping, "", {.reserved = 0x30}); }},
      {"unknown opcode 3", [](std::mt19937_64& r) { return clientFrame(r, 3, "x"); }},
      {"unknown opcode 14", [](std::mt19937_64& r) { return clientFrame(r, 14, ""); }},
      {"continuation after final message frame", [](std::mt19937_64& r) { return clientFrame(r, Continuation, "{}"); }},
      {"message start before final message frame",
       [](std::mt19937_64& r) { return clientFrame(r, Text, "{\"ty", {.fin = false}) + clientFrame(r, Text, "{}"); }},
      {"control frame length > 125", [](std::mt19937_64&) { return std::string("\x09\xfe", 2); }},
      {"control frame not final", [](std::mt19937_64& r) { return clientFrame(r, Ping, "p", {.fin = false}); }},
      {"invalid close code", [](std::mt19937_64& r) { return clientFrame(r, Close, closePayload(1005)); }},
      {"invalid close code", [](std::mt19937_64& r) { return clientFrame(r, Close, closePayload(5000)); }},
      {"invalid utf8 payload in close frame",
       [](std::mt19937_64& r) { return clientFrame(r, Close, closePayload(1000, "\xff\xfe")); }},
  };
  return table;
}

class ScriptMaker {
 public:
  explicit ScriptMaker(std::mt19937_64& rng) : rng_(rng) {}

  Script make(Kind kind) {
    Script s{kind, {}};
    steps_ = &s.steps;
    switch (kind) {
      case Kind::Good: good(); break;
      case Kind::Fragmented: fragmented(); break;
      case Kind::Violation: violation(); break;
      case Kind::NotUpgrade: notUpgrade(); break;
      case Kind::NoiseBefore: noiseBefore(); break;
      case Kind::NoiseAfter: noiseAfter(); break;
      case Kind::Vanish: vanish(); break;
      case Kind::Reset: reset(); break;
      case Kind::NoRead: noRead(s); break;
    }
    return s;
  }

 private:
  unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  void add(Op op, std::string bytes = {}, std::uint8_t opcode = 0) {
    steps_->push_back({op, std::move(bytes), opcode});
  }
  void send(std::string bytes, Counts counts = Counts::Nothing) {
    steps_->push_back({Op::Send, std::move(bytes), 0, counts});
  }

  std::string noise(std::size_t n, bool lineBreaks) {
    std::string s(n, '\0');
    for (char& c : s) {
      do c = static_cast<char>(rng_());
      while (!lineBreaks && (c == '\r' || c == '\n'));
    }
    return s;
  }

  void upgraded() {
    static constexpr std::string_view paths[] = {"/", "/any/path?x=1", "/game", "/a/b/c"};
    send(upgradeRequest(paths[below(4)]), Counts::UpgradeRequest);
    add(Op::Expect101);
  }

  std::string gameInit() {
    static constexpr std::string_view messages[] = {
        R"({"type":"game.init"})", R"({"type":"game.init","data":{"b":1,"a":[true,null,"s"]}})",
        R"({"TYPE":"game.init"})", "{\"type\":\"game.\\u0069nit\"} {\"type\":\"x\"}"};
    return clientFrame(rng_, below(3) == 0 ? Binary : Text, messages[below(4)]);
  }

  void gameRound() {
    if (below(2) == 0) {
      send(gameInit());
      add(Op::ExpectReply);
    } else {  // two requests in one write, answered in order
      send(gameInit() + gameInit());
      add(Op::ExpectReply);
      add(Op::ExpectReply);
    }
  }

  std::string pingPayload() { return noise(below(126), true); }

  void ping() {
    std::string payload = pingPayload();
    send(clientFrame(rng_, Ping, payload));
    add(Op::ExpectFrame, std::move(payload), Pong);
  }

  void goingAway() {
    send(clientFrame(rng_, Close, closePayload(1001, below(2) ? "bye" : "")), Counts::GoingAway);
    add(Op::ExpectFrame, closePayload(1001), Close);
    add(Op::ExpectEnd);
    add(Op::Close);
  }

  void good() {
    upgraded();
    for (unsigned rounds = 1 + below(2); rounds > 0; --rounds) {
      if (below(3) == 0) ping();
      gameRound();
    }
    if (below(4) == 0) send(clientFrame(rng_, Pong, "unasked"));  // dropped by the server
    goingAway();
  }

  void fragmented() {
    upgraded();
    const std::string_view message = R"({"type":"game.init","data":[1,2,3,{"k":"v"}]})";
    const std::size_t a = below(static_cast<unsigned>(message.size()));
    const std::size_t b = a + below(static_cast<unsigned>(message.size() - a));
    const std::string p1 = pingPayload();
    const std::string p2 = pingPayload();
    send(clientFrame(rng_, Text, message.substr(0, a), {.fin = false}) + clientFrame(rng_, Ping, p1));
    add(Op::ExpectFrame, p1, Pong);  // answered before the message is complete
    send(clientFrame(rng_, Continuation, message.substr(a, b - a), {.fin = false}) + clientFrame(rng_, Ping, p2) +
         clientFrame(rng_, Continuation, message.substr(b)));
    add(Op::ExpectFrame, p2, Pong);
    add(Op::ExpectReply);
    goingAway();
  }

  void violation() {
    upgraded();
    if (below(2)) gameRound();
    const Violation& v = violations()[below(static_cast<unsigned>(violations().size()))];
    send(v.frames(rng_));
    add(Op::ExpectFrame, closePayload(1002, v.reason), Close);
    add(Op::ExpectEnd);
    add(Op::Close);
  }

  void notUpgrade() {
    send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Counts::PlainRequest);
    add(Op::ExpectRefusal);
    upgraded();  // the kept-alive connection upgrades after all
    send(clientFrame(rng_, Close, closePayload(1000)));
    add(Op::ExpectFrame, closePayload(1000), Close);
    add(Op::ExpectEnd);
    add(Op::Close);
  }

  void noiseBefore() {
    std::string bytes = noise(1 + below(3000), false);
    switch (below(3)) {
      case 0:  // a head that is not HTTP: answered, then closed
        send(bytes + "\r\n\r\n");
        add(Op::ExpectHttp);
        add(Op::ExpectEnd);
        add(Op::Close);
        break;
      case 1:
        send(std::move(bytes));
        add(Op::Close);
        break;
      default:
        send(std::move(bytes));
        add(Op::Reset);
        break;
    }
  }

  void noiseAfter() {
    upgraded();
    if (below(2)) gameRound();
    send(noise(1 + below(3000), true));
    add(Op::ShutWrite);
    add(Op::ExpectEnd);  // after a violation, or at our end of the stream
    add(Op::Close);
  }

  void vanish() {
    upgraded();
    if (below(2)) gameRound();
    switch (below(3)) {
      case 0: send(clientFrame(rng_, Text, R"({"type":"game.init"})").substr(0, 1 + below(8))); break;
      case 1: send(clientFrame(rng_, Text, R"({"type":)", {.fin = false})); break;
      default: break;
    }
    add(Op::Close);
  }

  void reset() {
    const std::string request = upgradeRequest("/");
    switch (below(5)) {
      case 0: break;
      case 1:
        send(request.substr(0, 1 + below(static_cast<unsigned>(request.size() - 1))), Counts::UpgradeRequest);
        break;
      case 2: upgraded(); break;
      case 3:
        upgraded();
        send(gameInit() + gameInit() + gameInit());
        break;
      default:
        upgraded();
        send(clientFrame(rng_, Text, R"({"type":"game.init"})").substr(0, 1 + below(10)));
        break;
    }
    add(Op::Reset);
  }

  // A few game.init and then pings, whose pongs fill the buffers without
  // filing games: the server's writes may block (and give up).
  void noRead(Script& s) {
    s.receiveBuffer = 2048;
    upgraded();
    add(Op::StopReading);
    std::string requests;
    for (unsigned n = 1 + below(4); n > 0; --n) requests += gameInit();
    for (unsigned n = below(400); n > 0; --n) requests += clientFrame(rng_, Ping, noise(125, true));
    send(std::move(requests));
    if (below(2)) {
      add(Op::Close);  // with unread replies: the kernel resets the connection
    } else {
      send(clientFrame(rng_, Close, closePayload(1001)), Counts::GoingAway);
      add(Op::StartReading);  // once everything is sent
      add(Op::ExpectEnd);
      add(Op::Close);
    }
  }

  std::mt19937_64& rng_;
  std::vector<Step>* steps_ = nullptr;
};

// ---------------------------------------------------------------------------
// The client driver.

struct Stats {
  std::array<std::uint64_t, kindCount> started{};
  std::array<std::uint64_t, kindCount> finished{};  // ran their script to the end
  std::uint64_t upgradeRequests = 0;                // queued
  std::uint64_t upgrades = 0;                       // 101 received
  std::uint64_t plainRequests = 0;
  std::uint64_t refusals = 0;
  std::uint64_t goingAwaySent = 0;  // close 1001 queued
  std::uint64_t goingAwayEchoed = 0;
  std::uint64_t pongs = 0;
  std::uint64_t failures = 0;
  std::vector<std::string> failureTexts;  // the first few
  GameIds gameIds;

  void fail(std::string text) {
    ++failures;
    if (failureTexts.size() < 20) failureTexts.push_back(std::move(text));
  }
  std::uint64_t connections() const {
    std::uint64_t n = 0;
    for (const auto c : started) n += c;
    return n;
  }
  void merge(Stats&& o) {
    for (std::size_t i = 0; i < kindCount; ++i) {
      started[i] += o.started[i];
      finished[i] += o.finished[i];
    }
    upgradeRequests += o.upgradeRequests;
    upgrades += o.upgrades;
    plainRequests += o.plainRequests;
    refusals += o.refusals;
    goingAwaySent += o.goingAwaySent;
    goingAwayEchoed += o.goingAwayEchoed;
    pongs += o.pongs;
    failures += o.failures;
    for (auto& t : o.failureTexts)
      if (failureTexts.size() < 20) failureTexts.push_back(std::move(t));
    gameIds.splice(std::move(o.gameIds));
  }
};

struct DriveOptions {
  unsigned threads = 8;
  unsigned perThread = 400;  // connections open at once on one thread
  Clock::duration length{};  // new connections are started until then
  std::uint64_t seed = 1;
  std::optional<Kind> only;          // every connection of this kind
  std::uint64_t limitPerThread = 0;  // at most this many connections, when not 0
};

// How long one connection may take before it counts as hung (a blocked
// reply write alone may hold a connection for 10 seconds).
constexpr auto connectionLimit = 60s;

struct Peak {
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> most{0};
  void opened() {
    const std::uint64_t now = ++open;
    std::uint64_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void closed() { --open; }
};

class ClientThread {
 public:
  ClientThread(std::uint16_t port, const DriveOptions& options, unsigned index, Peak& peak)
      : port_(port), options_(options), rng_(options.seed * 1000003 + index), peak_(peak), index_(index) {}

  Stats run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const auto stopStarting = Clock::now() + options_.length;
    std::vector<epoll_event> events(256);
    auto lastSweep = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      const bool starting = now < stopStarting && (options_.limitPerThread == 0 || begun_ < options_.limitPerThread);
      while (starting && open_ < options_.perThread &&
             (options_.limitPerThread == 0 || begun_ < options_.limitPerThread))
        if (!start()) break;
      if (!starting && open_ == 0) break;
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        Conn* c = slots_[events[i].data.u64].get();
        if (c == nullptr || c->fd < 0) continue;
        if (!c->connected) connected(*c);
        if (c->fd >= 0) pump(*c);
      }
      if (Clock::now() - lastSweep > 100ms) {
        lastSweep = Clock::now();
        for (auto& c : slots_)
          if (c && c->fd >= 0 && lastSweep > c->deadline) fail(*c, "no progress within the connection's time limit");
      }
      // Slots are reused only between batches, so that a stale event never
      // reaches a newer connection.
      for (auto& c : slots_)
        if (c && c->fd < 0) {
          free_.push_back(c->slot);
          c.reset();
        }
    }
    ::close(epoll_);
    return std::move(stats_);
  }

 private:
  struct Conn {
    std::size_t slot = 0;
    int fd = -1;
    Script script;
    std::size_t step = 0;
    std::string out;
    std::size_t outAt = 0;
    std::string in;
    bool connected = false;
    bool reading = true;
    bool ended = false;  // end of stream or reset seen
    bool sendFailed = false;
    Clock::time_point deadline;
  };

  Kind pickKind() {
    if (options_.only) return *options_.only;
    unsigned total = 0;
    for (const unsigned w : kindWeights) total += w;
    unsigned pick = static_cast<unsigned>(rng_() % total);
    for (std::size_t k = 0; k < kindCount; ++k) {
      if (pick < kindWeights[k]) return static_cast<Kind>(k);
      pick -= kindWeights[k];
    }
    return Kind::Good;
  }

  bool start() {
    ++begun_;
    auto c = std::make_unique<Conn>();
    ScriptMaker maker(rng_);
    c->script = maker.make(pickKind());
    ++stats_.started[static_cast<std::size_t>(c->script.kind)];
    c->deadline = Clock::now() + connectionLimit;
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      stats_.fail(std::string("socket: ") + std::strerror(errno));
      return false;
    }
    if (c->script.receiveBuffer > 0)
      ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &c->script.receiveBuffer, sizeof c->script.receiveBuffer);
    // Sources spread over 127.0.0.0/8 so that TIME_WAIT pairs do not use up
    // the ephemeral ports of one address.
    const int on = 1;
    ::setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | ((index_ % 16) << 16) | (1 + rng_() % 250));
    ::bind(c->fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      stats_.fail(std::string("connect: ") + std::strerror(errno));
      ::close(c->fd);
      return false;
    }
    if (free_.empty()) {
      c->slot = slots_.size();
      slots_.emplace_back();
    } else {
      c->slot = free_.back();
      free_.pop_back();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->slot;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    ++open_;
    peak_.opened();
    Conn& conn = *c;
    slots_[c->slot] = std::move(c);
    pump(conn);  // a reset before the connection is up needs no event
    return true;
  }

  void connected(Conn& c) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail(c, std::string("connect: ") + std::strerror(error));
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) c.connected = true;
  }

  void finish(Conn& c, bool reset) {
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(c.fd);
    c.fd = -1;
    --open_;
    peak_.closed();
  }

  void fail(Conn& c, std::string_view what) {
    const Step* step = c.step < c.script.steps.size() ? &c.script.steps[c.step] : nullptr;
    std::string text(kindNames[static_cast<std::size_t>(c.script.kind)]);
    text += " client, step " + std::to_string(c.step);
    if (step) text += " (op " + std::to_string(static_cast<int>(step->op)) + ")";
    text += ": ";
    text += what;
    text += "; received: \"" + shown(c.in) + "\"";
    if (c.ended) text += " and the end of the stream";
    stats_.fail(std::move(text));
    finish(c, true);
  }

  // Takes one server frame off the input, if a whole one has arrived.
  std::optional<std::pair<std::uint8_t, std::string>> takeFrame(Conn& c) {
    const std::string& in = c.in;
    if (in.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    std::size_t head = 2;
    std::uint64_t n = b1 & 0x7F;
    if (n == 126) {
      if (in.size() < 4) return std::nullopt;
      n = (std::uint64_t{static_cast<std::uint8_t>(in[2])} << 8) | static_cast<std::uint8_t>(in[3]);
      head = 4;
    } else if (n == 127) {
      if (in.size() < 10) return std::nullopt;
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<std::uint8_t>(in[i]);
      head = 10;
    }
    if (in.size() < head + n) return std::nullopt;
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) {
      fail(c, "server frame not final, with reserved bits, or masked");
      return std::nullopt;
    }
    auto frame = std::make_pair(static_cast<std::uint8_t>(b0 & 0x0F), in.substr(head, n));
    c.in.erase(0, head + n);
    return frame;
  }

  // Advances through the script as far as the input allows. False when the
  // connection has ended (finished or failed).
  bool runSteps(Conn& c, bool& progressed) {
    while (c.fd >= 0) {
      if (c.step == c.script.steps.size()) {
        ++stats_.finished[static_cast<std::size_t>(c.script.kind)];
        finish(c, false);
        return false;
      }
      Step& s = c.script.steps[c.step];
      const bool flushed = c.outAt == c.out.size() || c.sendFailed;
      switch (s.op) {
        case Op::Send:
          switch (s.counts) {
            case Counts::UpgradeRequest: ++stats_.upgradeRequests; break;
            case Counts::PlainRequest: ++stats_.plainRequests; break;
            case Counts::GoingAway: ++stats_.goingAwaySent; break;
            case Counts::Nothing: break;
          }
          c.out += s.bytes;
          break;
        case Op::Expect101:
          if (c.in.size() < switching.size()) return needInput(c, "the 101 response");
          if (std::string_view(c.in).substr(0, switching.size()) != switching)
            return fail(c, "not the 101 response"), false;
          c.in.erase(0, switching.size());
          ++stats_.upgrades;
          break;
        case Op::ExpectReply: {
          auto frame = takeFrame(c);
          if (c.fd < 0) return false;
          if (!frame) return needInput(c, "a game.init.result");
          const std::string& p = frame->second;
          const std::size_t idAt = replyHead.size();
          if (frame->first != Text || p.size() != idAt + 36 + replyTail.size() || !startsWith(p, replyHead) ||
              std::string_view(p).substr(idAt + 36) != replyTail || !isGameId(std::string_view(p).substr(idAt, 36)))
            return fail(c, "not a game.init.result: " + shown(p)), false;
          GameId id;
          std::memcpy(id.data(), p.data() + idAt, 36);
          stats_.gameIds.push_back(id);
          break;
        }
        case Op::ExpectFrame: {
          auto frame = takeFrame(c);
          if (c.fd < 0) return false;
          if (!frame) return needInput(c, "a frame");
          if (frame->first != s.opcode || frame->second != s.bytes)
            return fail(c, "frame " + std::to_string(frame->first) + " \"" + shown(frame->second) + "\", wanted " +
                               std::to_string(s.opcode) + " \"" + shown(s.bytes) + "\""),
                   false;
          if (s.opcode == Pong) ++stats_.pongs;
          if (s.opcode == Close && s.bytes == closePayload(1001)) ++stats_.goingAwayEchoed;
          break;
        }
        case Op::ExpectRefusal: {
          const std::size_t headEnd = c.in.find("\r\n\r\n");
          if (headEnd == std::string::npos) return needInput(c, "a 400 response");
          static constexpr std::string_view status = "HTTP/1.1 400 Bad Request\r\n";
          static constexpr std::string_view length = "\r\nContent-Length: 12\r\n";
          const std::string_view head = std::string_view(c.in).substr(0, headEnd + 2);
          if (!startsWith(head, status) || head.find(length) == std::string_view::npos)
            return fail(c, "not the 400 response"), false;
          if (c.in.size() < headEnd + 4 + 12) return needInput(c, "the 400 response's body");
          if (std::string_view(c.in).substr(headEnd + 4, 12) != "Bad Request\n")
            return fail(c, "not the 400 response's body"), false;
          c.in.erase(0, headEnd + 4 + 12);
          ++stats_.refusals;
          break;
        }
        case Op::ExpectHttp:
          if (c.in.size() < 9) return needInput(c, "an HTTP response");
          if (!startsWith(c.in, "HTTP/1.1 ")) return fail(c, "not an HTTP response"), false;
          c.in.clear();
          break;
        case Op::ExpectEnd:
          c.in.clear();
          if (!c.ended) return false;
          break;
        case Op::ShutWrite:
          if (!flushed) return false;
          ::shutdown(c.fd, SHUT_WR);
          break;
        case Op::Close:
        case Op::Reset:
          if (!flushed) return false;
          ++c.step;
          if (c.step == c.script.steps.size()) ++stats_.finished[static_cast<std::size_t>(c.script.kind)];
          finish(c, s.op == Op::Reset);
          return false;
        case Op::StopReading: c.reading = false; break;
        case Op::StartReading:
          if (!flushed) return false;
          c.reading = true;
          break;
      }
      ++c.step;
      progressed = true;
    }
    return false;
  }

  bool needInput(Conn& c, std::string_view what) {
    if (c.ended) fail(c, std::string("the stream ended before ") + std::string(what));
    return false;
  }

  void pump(Conn& c) {
    std::array<char, 1 << 16> buffer;
    for (;;) {
      bool progressed = false;
      runSteps(c, progressed);
      if (c.fd < 0 || !c.connected) return;
      while (c.outAt < c.out.size() && !c.sendFailed) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
        if (n > 0) {
          c.outAt += static_cast<std::size_t>(n);
          progressed = true;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          c.sendFailed = true;  // the server has gone; reading tells how
          progressed = true;
        }
      }
      if (c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
      }
      while (c.reading && !c.ended) {
        const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          c.in.append(buffer.data(), static_cast<std::size_t>(n));
          progressed = true;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          c.ended = true;  // end of stream, or reset
          progressed = true;
        }
      }
      if (!progressed) return;
    }
  }

  std::uint16_t port_;
  const DriveOptions& options_;
  std::mt19937_64 rng_;
  Peak& peak_;
  unsigned index_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Conn>> slots_;
  std::vector<std::size_t> free_;
  std::uint64_t open_ = 0;
  std::uint64_t begun_ = 0;
  Stats stats_;
};

struct DriveResult {
  Stats stats;
  std::uint64_t mostOpen = 0;
};

DriveResult drive(std::uint16_t port, const DriveOptions& options) {
  Peak peak;
  std::vector<Stats> perThread(options.threads);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < options.threads; ++i)
    threads.emplace_back([&, i] { perThread[i] = ClientThread(port, options, i, peak).run(); });
  for (auto& t : threads) t.join();
  DriveResult result;
  for (auto& s : perThread) result.stats.merge(std::move(s));
  result.mostOpen = peak.most.load();
  return result;
}

std::string failureReport(const Stats& s) {
  std::string text;
  for (const auto& t : s.failureTexts) text += "  " + t + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// The server, in this process.

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool canConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The listener's thread never ends; its failure, if serving fails, is kept here.
struct ServerState {
  std::mutex lock;
  std::optional<std::string> failure;
};

std::uint16_t startServer(const std::shared_ptr<ServerState>& state) {
  const std::uint16_t port = freePort();
  std::thread([state, addr = "127.0.0.1:" + std::to_string(port)] {
    std::string failure = cardtable::http::listenAndServe(addr, &cardtable::ws);
    std::lock_guard guard(state->lock);
    state->failure = std::move(failure);
  }).detach();
  return port;
}

std::size_t quietDescriptors() {
  std::size_t last = openDescriptors();
  for (int same = 0; same < 25;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = openDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// ---------------------------------------------------------------------------

TEST(Soak, ServerStaysWholeUnderMixedConcurrentClients) {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Two descriptors per connection (ours and the server's), and room to spare.
  const unsigned threads = 8;
  const unsigned perThread =
      static_cast<unsigned>(std::min<rlim_t>(400, (limit.rlim_cur > 1024 ? limit.rlim_cur - 512 : 0) / (2 * threads)));
  ASSERT_GE(perThread, 100u) << "descriptor limit " << limit.rlim_cur << " is too low for a soak";

  const auto log = LogCapture::start();
  cardtable::log::setDescriptorForTesting(log->descriptor());
  auto server = std::make_shared<ServerState>();
  const std::uint16_t port = startServer(server);
  ASSERT_TRUE(waitUntil([&] { return canConnect(port); }, 10s)) << "the server did not start listening";

  const char* seedText = std::getenv("SOAK_SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : std::random_device()();
  std::printf("soak: seed %llu (SOAK_SEED), %u s, %u threads of %u connections\n",
              static_cast<unsigned long long>(seed), soakSeconds(), threads, perThread);

  // A first round gives the server's threads their buffers and the
  // allocator its arenas; the figures after it are the baseline.
  DriveOptions options{.threads = threads, .perThread = perThread, .length = 1s, .seed = seed};
  DriveResult warmUp = drive(port, options);
  ASSERT_EQ(warmUp.stats.failures, 0u) << failureReport(warmUp.stats);
  ASSERT_TRUE(waitUntil([] { return cardtable::playerCount() == 0; }, 60s));
  const std::size_t fdsBefore = quietDescriptors();
  const std::size_t gamesBefore = cardtable::gameCount();
  const std::size_t rssBefore = trimmedResidentKiB();
  const std::size_t heapBefore = heapInUse();

  options.length = std::chrono::seconds(soakSeconds());
  options.seed = seed + 1;
  DriveResult soak = drive(port, options);
  const Stats& s = soak.stats;
  EXPECT_EQ(s.failures, 0u) << failureReport(s);
  {
    std::lock_guard guard(server->lock);
    ASSERT_FALSE(server->failure) << *server->failure;
  }

  // The server still answers game.init.
  DriveResult probe = drive(
      port, {.threads = 1, .perThread = 1, .length = 10s, .seed = seed + 2, .only = Kind::Good, .limitPerThread = 1});
  EXPECT_EQ(probe.stats.failures, 0u) << failureReport(probe.stats);
  EXPECT_EQ(probe.stats.finished[0], 1u);
  EXPECT_GE(probe.stats.gameIds.size(), 1u);

  // Every read loop has ended and dropped its player.
  EXPECT_TRUE(waitUntil([] { return cardtable::playerCount() == 0; }, 60s))
      << cardtable::playerCount() << " players still filed";

  // Descriptors: every connection closed on both sides.
  std::size_t fdsAfter = 0;
  EXPECT_TRUE(waitUntil([&] { return (fdsAfter = openDescriptors()) <= fdsBefore; }, 60s))
      << fdsAfter << " descriptors open, " << fdsBefore << " before";

  // Memory, once every connection is gone and before this test builds its
  // table of every game below; checked further down.
  const std::size_t rssAfter = trimmedResidentKiB();
  const std::size_t heapAfter = heapInUse();
  const std::size_t idsKiB =
      (warmUp.stats.gameIds.touchedBytes() + soak.stats.gameIds.touchedBytes() + probe.stats.gameIds.touchedBytes()) /
      1024;

  // Every game a client was told about is filed.
  std::size_t games = 0;
  std::vector<GameId> filed;
  {
    cardtable::Registry& r = cardtable::registry();
    std::lock_guard guard(r.lock);
    games = r.games.size();
    filed.reserve(games);
    for (const cardtable::FiledGame& g : r.games) {
      const cardtable::models::IdText id = g.id();
      GameId text{};
      std::memcpy(text.data(), id.data(), std::min(id.size(), text.size()));
      filed.push_back(text);
    }
  }
  std::sort(filed.begin(), filed.end());
  std::size_t missing = 0;
  for (const Stats* st : {&warmUp.stats, &soak.stats, &probe.stats})
    st->gameIds.forEach([&](const GameId& id) { missing += !std::binary_search(filed.begin(), filed.end(), id); });
  EXPECT_EQ(missing, 0u);
  const std::size_t gamesTold = warmUp.stats.gameIds.size() + s.gameIds.size() + probe.stats.gameIds.size();
  EXPECT_LE(gamesTold, games);

  // Memory. The registry keeps every game for good, its filed form and a
  // link (at most 56 bytes) in blocks of 1 MiB mapped outside the
  // allocator (the last block of the list partly filled and a spare mapped
  // ahead, and each filing thread's last block of records partly filled);
  // the server keeps nothing on the heap per game. The heap may grow by 8 MiB for buffers and kept
  // blocks that grew to a new high (up to 3.2 MiB in Debug runs of 10 s)
  // and 16 bytes a game; anything beyond is memory the connections left
  // behind.
  const std::size_t newGames = games - gamesBefore;
  const std::size_t heapGrowth = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
  const std::size_t heapAllowed = newGames * 16 + (8 << 20);
  EXPECT_LE(heapGrowth, heapAllowed) << "the allocator holds " << heapGrowth << " bytes more after " << newGames
                                     << " new games";
  // Resident memory may grow by that heap growth, the games' records and
  // their blocks, and the blocks of this test's own lists of game IDs;
  // beyond that by 16 MiB or a tenth of the baseline (pages the allocator
  // keeps), and by 512 MiB more under the sanitizers, whose allocators hold
  // freed memory in quarantine; ThreadSanitizer's shadow memory also grows
  // with the heap, by several times its growth. Memory that leaks outside
  // the heap (mappings, stacks) shows here.
  const std::size_t filingThreads = std::thread::hardware_concurrency() + 1;
  const std::size_t recordsKiB = newGames * cardtable::GameList::bytesPerGame / 1024 +
                                 (2 + filingThreads) * cardtable::GameList::blockBytes / 1024;
  std::size_t slackKiB = std::max<std::size_t>(16 * 1024, rssBefore / 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  slackKiB += 512 * 1024;
#endif
#if defined(__SANITIZE_THREAD__)
  slackKiB += 8 * heapAllowed / 1024;
#endif
  const std::size_t allowedKiB = rssBefore + heapGrowth / 1024 + recordsKiB + idsKiB + slackKiB;
  EXPECT_LE(rssAfter, allowedKiB);

  // The log: every line whole, and as many lines of each kind as the
  // server's work and the clients' figures call for.
  const auto logComplete = [&] {
    const LogTally t = log->tally();
    return t.initializing == games && t.gameInitEnvelopes >= games &&
           t.failedToRead >= warmUp.stats.upgrades + s.upgrades + probe.stats.upgrades &&
           t.closedConnection >= warmUp.stats.goingAwayEchoed + s.goingAwayEchoed + probe.stats.goingAwayEchoed &&
           log->unfinished() == 0;
  };
  EXPECT_TRUE(waitUntil(logComplete, 30s));
  const LogTally t = log->tally();
  std::string badLines;
  for (const auto& line : t.badLines) badLines += "  " + shown(line) + "\n";
  EXPECT_EQ(t.bad, 0u) << badLines;
  EXPECT_EQ(log->unfinished(), 0u);
  EXPECT_EQ(t.initializing, games);
  EXPECT_EQ(t.acceptErrors, 0u);
  const std::uint64_t upgradesSeen = warmUp.stats.upgrades + s.upgrades + probe.stats.upgrades;
  const std::uint64_t upgradesAsked = warmUp.stats.upgradeRequests + s.upgradeRequests + probe.stats.upgradeRequests;
  EXPECT_GE(t.failedToRead, upgradesSeen);
  EXPECT_LE(t.failedToRead, upgradesAsked);
  EXPECT_GE(t.closedConnection, warmUp.stats.goingAwayEchoed + s.goingAwayEchoed + probe.stats.goingAwayEchoed);
  EXPECT_LE(t.closedConnection, warmUp.stats.goingAwaySent + s.goingAwaySent + probe.stats.goingAwaySent);
  EXPECT_GE(t.upgradeRefused, warmUp.stats.refusals + s.refusals);
  EXPECT_LE(t.upgradeRefused, warmUp.stats.plainRequests + s.plainRequests);

  std::printf("soak: %llu connections (at most %llu open at once), %llu upgraded, %llu pongs\n",
              static_cast<unsigned long long>(s.connections()), static_cast<unsigned long long>(soak.mostOpen),
              static_cast<unsigned long long>(s.upgrades), static_cast<unsigned long long>(s.pongs));
  for (std::size_t k = 0; k < kindCount; ++k)
    std::printf("soak:   %-12s %8llu started %8llu to the end\n", std::string(kindNames[k]).c_str(),
                static_cast<unsigned long long>(s.started[k]), static_cast<unsigned long long>(s.finished[k]));
  std::printf(
      "soak: games %zu (%zu in the soak), %zu told to clients; log lines %llu, %llu read loops "
      "ended by a failed write\n",
      games, newGames, gamesTold, static_cast<unsigned long long>(t.lines),
      static_cast<unsigned long long>(t.failedWrites));
  std::printf(
      "soak: descriptors %zu before, %zu after; VmRSS %zu KiB before, %zu KiB after (allowed %zu: "
      "records %zu, game IDs %zu); heap in use %zu KiB before, %zu KiB after (allowed %zu more)\n",
      fdsBefore, fdsAfter, rssBefore, rssAfter, allowedKiB, recordsKiB, idsKiB, heapBefore / 1024, heapAfter / 1024,
      heapAllowed / 1024);
}

}  // namespace

// The server's threads never stop, so the process ends here, before any
// static destructor could run under them.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
