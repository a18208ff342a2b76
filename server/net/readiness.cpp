// Readiness waits on the reactor of the descriptor's event loop.
#include "net/readiness.hpp"

namespace cardtable::net {

void ReadinessWait::start(Resumer resumer) {
  waiter_ = resumer;
  // A read wait starts speculatively, without touching the registration
  // (it ends at once when readiness came since the last wait ended; see
  // endsWhenTried), unless the last read may have left something unread;
  // then it re-arms the registration, which reports readiness that is
  // already there. A write wait follows a write that found the socket full
  // and never re-arms. The reactor tries an operation as it starts it when
  // readiness was reported since an operation last ended "exhausted".
  starting_ = true;
  switch (kind_) {
    case WaitKind::ReadFirst:
    case WaitKind::Read: socket_.startWait(Readiness::Read, false, *this); break;
    case WaitKind::ReadRearmed: socket_.startWait(Readiness::Read, true, *this); break;
    case WaitKind::Write: socket_.startWait(Readiness::Write, false, *this); break;
  }
  starting_ = false;
}

bool ReadinessWait::endsWhenTried() const {
  // Ending "exhausted" clears the reactor's note of readiness, so that it
  // notes only what comes after this wait. A read wait that starts with a
  // note ends at once: that readiness came while nobody waited. The first
  // read wait does not count the note that every registration starts with,
  // and a write wait follows a write that found the socket full.
  return !(starting_ && (kind_ == WaitKind::ReadFirst || kind_ == WaitKind::Write));
}

}  // namespace cardtable::net
