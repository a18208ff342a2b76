// The pacing of a connection's reads, the same for an HTTP connection and a
// WebSocket one: at most one read of the thread's buffer in a turn of the
// event loop, then the loop's other work first (a yield); a wait for input
// once a read found nothing; and which wait that is.
//
// A connection asks next() before it reads, and tells the pacing what each
// read, wait and write did. What it holds is a few bits, kept by every
// connection, idle ones included.
#pragma once

#include <cstdint>
#include <system_error>

#include "net/io.hpp"
#include "net/readiness.hpp"

namespace cardtable::net {

class ReadPacing {
 public:
  enum class Next : std::uint8_t {
    Read,   // input may be there: read it now
    Wait,   // the last read found nothing: wait for input
    Yield,  // read once this turn already: let the loop's other work run first
  };

  // A socket from accept(2), nothing read from it yet: it reads first, as
  // a client's request mostly comes with its connection, and waits (which
  // registers it in the poller) only when nothing is there.
  static ReadPacing fresh() { return ReadPacing(true); }
  // A socket another layer has read from: the first wait re-arms, as that
  // layer's last read may have left the end of the stream unannounced.
  static ReadPacing handedOver() { return ReadPacing(false); }

  Next next() const {
    if (!mayHaveInput_) return Next::Wait;
    return readThisTurn_ ? Next::Yield : Next::Read;
  }

  // Whether the last read took everything the socket had (it stopped short
  // of its buffer, or found nothing) and nothing may have come since.
  bool leftNothingUnread() const { return !mayHaveInput_; }

  // The wait that next() == Wait calls for.
  WaitKind waitKind() const {
    if (first_) return WaitKind::ReadFirst;
    return drained_ ? WaitKind::Read : WaitKind::ReadRearmed;
  }

  // What a read did: its error (would_block when nothing was there) and
  // what it left in the socket.
  void read(std::error_code error, Left left) {
    if (error == asio::error::would_block) {
      mayHaveInput_ = false;
      drained_ = true;
      return;
    }
    mayHaveInput_ = left == Left::More;
    // A short read does not tell of a reset that came with the data: a wait
    // may skip the re-arm only once a write after this read has succeeded.
    drained_ = false;
    leftNothing_ = left == Left::Nothing;
    readThisTurn_ = true;
  }
  // A wait for input ended: input may be there, and it is a new turn.
  void waited() {
    first_ = false;
    mayHaveInput_ = true;
    readThisTurn_ = false;
  }
  // The connection yielded, and its next turn has come.
  void yielded() { readThisTurn_ = false; }
  // The connection was suspended for something else (a write): input may
  // have come meanwhile with nobody waiting for it, so it reads first.
  void mayHaveInput() { mayHaveInput_ = true; }
  // A write after the last read went out: a reset that came with that read
  // would have failed it, so a read that stopped short of its buffer
  // left the socket drained.
  void wrote() {
    if (leftNothing_) drained_ = true;
  }

 private:
  explicit ReadPacing(bool first) : first_(first), mayHaveInput_(first) {}

  bool first_ : 1;                 // nothing read yet
  bool mayHaveInput_ : 1;          // a read would find input or the end of the stream
  bool drained_ : 1 = false;       // the last read left nothing that no event announces
  bool leftNothing_ : 1 = false;   // the last read stopped short of its buffer
  bool readThisTurn_ : 1 = false;  // this turn has read once already
};

}  // namespace cardtable::net
