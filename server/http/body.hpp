// Reading past a request body (Content-Length or chunked) that no one wants,
// so that the next request on the connection is read from the right place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace cardtable::http {

class BodySkipper {
 public:
  enum class Status : std::uint8_t { More, Done, Error };
  explicit BodySkipper(const Request& request);
  // Consumes body bytes from `input`; `used` tells how many belonged to the body.
  Status feed(std::string_view input, std::size_t& used);

 private:
  BodyKind kind_;
  std::uint64_t remaining_;
  std::uint8_t state_ = 0;
  std::uint32_t lineBytes_ = 0;
};

}  // namespace cardtable::http
