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

// The message nearly every client sends, byte for byte. Its first JSON
// value is all of it, whatever follows in the message, and decodes to the
// envelope of type "game.init" with no data.
inline constexpr std::string_view plainGameInitMessage = R"({"type":"game.init"})";
inline constexpr std::string_view plainGameInitPrinted = "{game.init <nil>}";

class EnvelopeSink final : public websocket::MessageSink {
 public:
  void start() override {
    own_.reset();
    value().reset();
    inProgress_ = true;
    overBudget_ = false;
    plainGameInit_ = false;
    fed_ = false;
  }
  Status feed(std::string_view bytes) override {
    // A fast path for the plain game.init that arrives whole: no scan, and
    // (plainGameInit()) no decode, which would both find what is known.
    if (!fed_) [[likely]] {
      fed_ = true;
      if (bytes.starts_with(plainGameInitMessage)) {
        plainGameInit_ = true;
        inProgress_ = false;
        return Status::Done;
      }
    }
    if (plainGameInit_) return Status::Done;
    return admitted(status(value().feed(bytes)));
  }
  Status finish() override { return plainGameInit_ ? Status::Done : status(value().finish()); }
  // After Done: the message's first value is plainGameInitMessage, taken as
  // it stands.
  bool plainGameInit() const { return plainGameInit_; }
  std::string_view errorText() const override { return overBudget_ ? refusedAtBudget : value().error(); }
  int errorCloseCode() const override { return overBudget_ ? 1013 : tooLarge_ ? 1009 : 0; }
  // After Done: the value's bytes, until release() or the next start().
  std::string_view text() const { return plainGameInit_ ? plainGameInitMessage : value().text(); }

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
  bool plainGameInit_ = false;
  bool fed_ = false;  // this message's first piece has been fed
};

}  // namespace cardtable
