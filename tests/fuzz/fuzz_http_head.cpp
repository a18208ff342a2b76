// Fuzz target: request heads and bodies, fed in pieces as a socket would.
//
// The first input byte picks the piece size; the rest is the connection's
// bytes. Every head found is parsed, answered and its body skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

using namespace cardtable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string in;
  std::size_t fed = 0;
  http::HeadFinder finder;
  while (fed < all.size() || !in.empty()) {
    const std::size_t n = std::min(piece, all.size() - fed);
    in.append(all.substr(fed, n));
    fed += n;
    const auto status = finder.feed(in);
    if (status == http::HeadFinder::Status::TooLarge) return 0;
    if (status == http::HeadFinder::Status::More) {
      // No bytes were added this round, so the finder has seen the whole input and still wants
      // more. Without this return the unfinished head left in `in` would keep the loop running
      // forever.
      if (n == 0) return 0;
      continue;
    }
    const std::size_t headBytes = finder.length();
    if (headBytes == 0 || headBytes > in.size()) __builtin_trap();
    auto request = http::parseHead(std::string_view(in).substr(0, headBytes));
    if (!request) {
      if (http::refusalReply(request.error()).bytes.empty()) __builtin_trap();
      return 0;
    }
    auto own = http::ownReply(*request, "Sun, 06 Nov 1994 08:49:37 GMT");
    if (own && http::replyBytes(*own).size() < own->bytes.size() + own->location.size()) __builtin_trap();
    http::BodySkipper skipper(*request);
    // The request holds views into this buffer, so the reply and the skipper are made from it
    // before the head's bytes are erased and the rest moves down.
    in.erase(0, headBytes);
    for (;;) {
      std::size_t used = 0;
      const auto body = skipper.feed(in, used);
      if (used > in.size()) __builtin_trap();
      in.erase(0, used);
      if (body == http::BodySkipper::Status::Error) return 0;
      if (body == http::BodySkipper::Status::Done) break;
      // The body is unfinished and the input is spent, so the run ends here.
      if (fed == all.size()) return 0;
      const std::size_t m = std::min(piece, all.size() - fed);
      in.append(all.substr(fed, m));
      fed += m;
    }
    // What follows the body stays in `in` for the next head; the finder keeps answering Done with
    // the old length until it is reset.
    finder.reset();
  }
  return 0;
}
