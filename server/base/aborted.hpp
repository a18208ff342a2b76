// A failure that aborts the handling of one connection (the random source
// failing, say): the connection's handler ends, the HTTP layer logs
// "http: panic serving PEER: WHAT" with the call trace taken where it was
// thrown, and every other connection goes on.
#pragma once

#include <stdexcept>
#include <string>

namespace cardtable {

class HandlingAborted : public std::runtime_error {
 public:
  // Takes the calling thread's call trace.
  explicit HandlingAborted(const std::string& what);
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

}  // namespace cardtable
