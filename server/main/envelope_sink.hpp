// The sink a read loop streams each message's payload into: the JSON
// reader of its first value.
//
// Most messages arrive whole and are read at once, by the thread's own
// reader; only a message still in progress when its connection has to wait
// moves that state into a reader of the connection's own (keep(), which the
// connection calls before any wait), so that idle connections hold none.
#pragma once

#include <memory>
#include <string_view>

#include "base/budget.hpp"
#include "json/scanner.hpp"
#include "websocket/connection.hpp"

namespace cardtable {

// What ends a connection whose message in progress would take the process
// past its memory budget; it is closed with code 1013 (Try Again Later).
inline constexpr std::string_view refusedAtBudget = "memory budget reached: message refused";

class EnvelopeSink final : public websocket::MessageSink {
 public:
  void start() override {
    own_.reset();
    value().reset();
    inProgress_ = true;
    overBudget_ = false;
  }
  Status feed(std::string_view bytes) override { return admitted(status(value().feed(bytes))); }
  Status finish() override { return status(value().finish()); }
  std::string_view errorText() const override { return overBudget_ ? refusedAtBudget : value().error(); }
  int errorCloseCode() const override { return overBudget_ ? 1013 : tooLarge_ ? 1009 : 0; }
  // After Done: the value's bytes, until release() or the next start().
  std::string_view text() const { return value().text(); }

  void keep() override {
    if (!inProgress_ || own_) return;
    own_ = std::make_unique<json::FirstValue>(std::move(threadValue()));
  }
  // After the value has been decoded.
  void release() { own_.reset(); }

 private:
  // A value that goes on past this piece is kept until its rest comes: it
  // is refused when what is kept takes the process past its budget.
  Status admitted(Status s) {
    if (s != Status::More || budget::admits(0)) return s;
    overBudget_ = true;
    return Status::Error;
  }
  static json::FirstValue& threadValue() {
    thread_local json::FirstValue value;
    return value;
  }
  json::FirstValue& value() const { return own_ ? *own_ : threadValue(); }
  Status status(json::FirstValue::Status s) {
    tooLarge_ = s == json::FirstValue::Status::TooLarge;
    inProgress_ = s == json::FirstValue::Status::More;
    switch (s) {
      case json::FirstValue::Status::More: return Status::More;
      case json::FirstValue::Status::Done: return Status::Done;
      default: return Status::Error;
    }
  }
  std::unique_ptr<json::FirstValue> own_;
  bool inProgress_ = false;
  bool tooLarge_ = false;
  bool overBudget_ = false;
};

}  // namespace cardtable
