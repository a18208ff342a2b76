// One HTTP/1.x connection: read a head, answer it (or hand it to the
// handler), skip its body, and go on with the next request while the
// connection is kept alive.
#include "http/session.hpp"

#include <exception>

#include "base/aborted.hpp"
#include "base/budget.hpp"
#include "base/log.hpp"
#include "http/body.hpp"
#include "http/date.hpp"
#include "http/reply.hpp"
#include "net/pacing.hpp"
#include "net/turn.hpp"

namespace cardtable::http {

namespace {

// What the log says of a connection whose unfinished head would take the
// process past its memory budget; it is answered 503 and closed.
constexpr std::string_view headRefusedAtBudget = "http: memory budget reached: request refused";

// Requests answered in one turn of the event loop; then the connection
// lets the loop's other work run first.
constexpr int requestsPerTurn = 64;

// The connection's reads, and the requests answered in this turn.
struct Input {
  net::ReadPacing pacing = net::ReadPacing::fresh();
  int requestsThisTurn = 0;
};

// Lets the event loop's other work run; what follows is a new turn.
net::NextTurn yieldTurn(net::Socket& socket, Input& input) {
  input.pacing.yielded();
  input.requestsThisTurn = 0;
  return net::NextTurn{socket};
}

// Reads more bytes of the connection onto the end of `in`, at most one read
// a turn. False at the end of the stream or on a failure.
net::Task<bool> receiveInto(net::Socket& socket, std::string& in, Input& input) {
  for (;;) {
    std::error_code error;
    switch (input.pacing.next()) {
      case net::ReadPacing::Next::Wait: {
        // A named wait: the reactor keeps its address until it ends.
        net::ReadinessWait wait = socket.readable(input.pacing.waitKind());
        error = co_await wait;
        if (error) co_return false;
        input.pacing.waited();
        input.requestsThisTurn = 0;
        break;
      }
      case net::ReadPacing::Next::Yield: co_await yieldTurn(socket, input); break;
      case net::ReadPacing::Next::Read: break;
    }
    const auto buffer = net::Turn::current().readBuffer();
    net::Left left;
    const std::size_t n = net::readSome(socket, buffer, error, left);
    input.pacing.read(error, left);
    if (error == asio::error::would_block) continue;
    if (error) co_return false;
    in.append(reinterpret_cast<const char*>(buffer.data()), n);
    co_return true;
  }
}

// Writes a reply once the lines logged before it have reached the log; a
// long one is made piece by piece as the socket takes it.
net::Task<std::error_code> sendReply(net::Socket& socket, OwnReply reply) {
  co_await net::logWritten();
  ReplyPieces pieces(std::move(reply));
  std::string piece;
  while (pieces.next(piece))
    if (const std::error_code error = co_await net::sendAll(socket, std::move(piece))) co_return error;
  co_return std::error_code{};
}

// Answers a refused head, then closes the connection.
net::Task<void> refuseHead(net::Socket& socket, std::string& in, Refusal refusal) {
  std::string().swap(in);
  // Named, not a temporary in the co_await: g++ 12 destroys a braced
  // temporary there twice.
  OwnReply reply = refusalReply(refusal);
  co_await sendReply(socket, std::move(reply));
  co_await net::closeGracefully(socket);
}

}  // namespace

void logPanic(std::string_view peer, const std::exception_ptr& failure) {
  std::string what = "unknown failure";
  std::string trace;
  try {
    std::rethrow_exception(failure);
  } catch (const HandlingAborted& e) {
    what = e.what();
    trace = e.trace();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string entry = "http: panic serving ";
  entry += peer;
  entry += ": ";
  entry += what;
  entry += "\n";
  entry += trace;
  log::print(entry);
  log::flush();
}

net::Task<void> serveConnection(net::Socket socket, asio::ip::tcp::endpoint peer, Handler handler) {
  std::string in;  // received and not yet used
  Input input;
  HeadFinder finder;
  for (;;) {
    HeadFinder::Status status = finder.feed(in);
    while (status == HeadFinder::Status::More) {
      // An unfinished head is kept while its rest comes: not past the budget.
      if (!in.empty() && !budget::admits(0)) {
        log::print(headRefusedAtBudget);
        co_await refuseHead(socket, in, Refusal::OverBudget);
        co_return;
      }
      if (!co_await receiveInto(socket, in, input)) {
        std::error_code ignored;
        socket.close(ignored);
        co_return;
      }
      status = finder.feed(in);
    }
    if (status == HeadFinder::Status::TooLarge) {
      co_await refuseHead(socket, in, Refusal::HeadTooLarge);
      co_return;
    }

    const std::size_t headBytes = finder.length();
    auto parsed = parseHead(std::string_view(in).substr(0, headBytes));
    if (!parsed) {
      co_await refuseHead(socket, in, parsed.error());
      co_return;
    }
    const Request& request = *parsed;

    OwnReply reply;
    if (auto own = ownReply(request, currentDate(), budget::nearlyFull())) {
      reply = std::move(*own);
    } else {
      Exchange exchange{socket, peer, request, std::string_view(in).substr(headBytes)};
      co_await handler(exchange);
      if (exchange.takenOver) co_return;
      reply.bytes = std::move(exchange.reply);
      reply.close = exchange.close;
    }
    const bool close = !request.keepAlive || reply.close;
    // A client waiting for "100 Continue" may or may not send the body now:
    // we cannot tell where the next request starts.
    const bool bodyUnsure = request.body != BodyKind::None && request.expect.has_value();
    BodySkipper skipper(request);
    // The request's head is done with (`request` views it): it is not held
    // while the reply goes out to a client that may be slow to read it.
    in.erase(0, headBytes);
    if (in.empty())
      std::string().swap(in);
    else if (in.capacity() > 2 * in.size() + net::Turn::current().readBuffer().size())
      in.shrink_to_fit();

    if (const std::error_code error = co_await sendReply(socket, std::move(reply))) {
      std::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    input.pacing.wrote();
    if (close || bodyUnsure) {
      co_await net::closeGracefully(socket);
      co_return;
    }

    // Skip the body so that the next request is read from its start.
    for (;;) {
      std::size_t used = 0;
      const BodySkipper::Status body = skipper.feed(in, used);
      in.erase(0, used);
      if (body == BodySkipper::Status::Done) break;
      if (body == BodySkipper::Status::Error || !co_await receiveInto(socket, in, input)) {
        co_await net::closeGracefully(socket);
        co_return;
      }
    }
    if (in.empty()) std::string().swap(in);
    finder.reset();
    if (++input.requestsThisTurn == requestsPerTurn) co_await yieldTurn(socket, input);
  }
}

}  // namespace cardtable::http
