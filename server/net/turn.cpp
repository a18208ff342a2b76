// A worker's turn: its buffers, the work set aside for its end, and
// beforeSleep.
#include "net/turn.hpp"

#include <asio/post.hpp>
#include <utility>

#include "base/budget.hpp"
#include "base/log.hpp"

namespace cardtable::net {

Turn::Turn() : readBuffer_(new std::uint8_t[readBufferBytes]) {}

Turn* Turn::create() {
  thread_local Turn turn;
  current_ = &turn;
  return &turn;
}

void Turn::attach(asio::io_context& loop) {
  loop_ = &loop;
  log::gather({&Turn::firstLineGathered, &Turn::beforeLogWrite, this});
}

void Turn::detach() {
  beforeSleep();
  housekeeping_.reset();
  loop_ = nullptr;
  log::stopGathering();
}

void Turn::keepHouse() {
  housekeeping_ = std::make_unique<asio::steady_timer>(*loop_);
  nextHousekeeping();
}

void Turn::nextHousekeeping() {
  housekeeping_->expires_after(std::chrono::seconds(1));
  housekeeping_->async_wait([this](std::error_code error) {
    if (error) return;  // detached
    budget::releaseCaches();
    budget::settle();
    nextHousekeeping();
  });
}

void Turn::firstLineGathered(void* self) { static_cast<Turn*>(self)->schedule(); }

// The lines may go out before the turn ends (the gathering passed its
// threshold): what was set aside before them still comes first.
void Turn::beforeLogWrite(void* self) { static_cast<Turn*>(self)->runSetAside(); }

void Turn::schedule() {
  if (scheduled_ || loop_ == nullptr) return;
  scheduled_ = true;
  asio::post(*loop_, [this] { beforeSleep(); });
}

bool Turn::setAside(void (*task)()) {
  if (setAside_ == task) return true;
  if (loop_ == nullptr || setAside_ != nullptr) return false;
  setAside_ = task;
  schedule();
  return true;
}

void Turn::beforeSleep() {
  scheduled_ = false;
  runSetAside();
  log::flush();
  resumeWaiters();
}

void Turn::runSetAside() {
  if (setAside_ == nullptr) return;
  std::exchange(setAside_, nullptr)();
}

void Turn::resumeWaiters() {
  if (waiters_.empty()) return;
  // Those that wait again while these are resumed wait for the next turn's end.
  std::swap(waiters_, resuming_);
  for (const Waiter& waiter : resuming_) waiter.resume(waiter.target);
  resuming_.clear();
}

bool Turn::readyToWrite() {
  // Behind earlier waiters even when their lines went out already (the
  // gathering grew past its threshold): they go on first. Whatever is
  // pending has posted the turn's end already.
  if (!log::gathered() && setAside_ == nullptr && waiters_.empty()) return true;
  if (loop_ != nullptr) return false;
  beforeSleep();
  return true;
}

}  // namespace cardtable::net
