// Incremental check of the first JSON value (RFC 8259) in a byte stream.
//
// Bytes are fed in chunks as they arrive; the scanner reports when the first
// value is complete or why it is not valid, with the texts clients and the
// log see ("invalid character 'x' looking for beginning of value", ...).
// Objects and arrays end at their closing bracket; a top-level number,
// string or literal ends at the first byte that cannot continue it, or at the
// end of the input. Nesting deeper than maxDepth is an error too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cardtable::json {

class Scanner {
 public:
  static constexpr std::size_t maxDepth = 10000;
  enum class Status : std::uint8_t { More, Done, Error };

  // Feeds the next bytes. On Done, `used` is the number of bytes of this
  // chunk that belong to the value (leading whitespace included); bytes after
  // it are not looked at. On More, all bytes were used.
  Status feed(std::string_view bytes, std::size_t& used);
  // The input ended: Done when the value is complete, else Error
  // ("unexpected EOF" for no value or a truncated one).
  Status finish();
  // The error's text after Error.
  const std::string& error() const { return error_; }
  void reset();

 private:
  struct Feed;  // one call of feed(): the chunk and the steps of the grammar

  bool push(bool isObject);
  bool pushDeep(bool isObject);        // beyond the levels held in `inner_`
  void pushArrays(std::size_t count);  // within maxDepth
  bool topIsObject() const;
  Status fail(unsigned char byte, std::uint8_t context);

  // One bit per open container (1 = object): levels 1..64 in `inner_`,
  // deeper levels in `outer_`, allocated the first time they are needed.
  std::uint64_t inner_ = 0;
  std::unique_ptr<std::uint64_t[]> outer_;
  std::uint32_t depth_ = 0;
  std::uint8_t state_ = 0;
  bool inKey_ = false;  // the open string is an object key
  std::string error_;
};

// The first JSON value of a message fed in chunks, kept whole for decoding.
// A value that lies within one chunk is not copied.
class FirstValue {
 public:
  static constexpr std::size_t defaultMaxBytes = 1 << 20;
  enum class Status : std::uint8_t { More, Done, Error, TooLarge };

  explicit FirstValue(std::size_t maxBytes = defaultMaxBytes) : maxBytes_(maxBytes) {}
  Status feed(std::string_view chunk);
  Status finish();
  // After Done: the value's bytes, valid until the next feed() or reset() and
  // while the chunk it came from is.
  std::string_view text() const { return text_; }
  // After Error or TooLarge: the text for the log.
  std::string_view error() const;
  void reset();

 private:
  Status tooLarge();

  Scanner scanner_;
  std::size_t maxBytes_;
  // The value's bytes seen so far when it spans chunks; after TooLarge, the
  // error text instead.
  std::string copy_;
  std::string_view text_;
  Status status_ = Status::More;
  bool started_ = false;  // the first byte of the value has been seen
};

}  // namespace cardtable::json
