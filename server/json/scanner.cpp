// The incremental JSON grammar check (RFC 8259) and the collection of the
// first value of a message across chunks.
#include "json/scanner.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.hpp"
#include "json/string_run.hpp"

namespace cardtable::json {

namespace {

// Where the scanner stands. Each state names what the next byte may be.
enum State : std::uint8_t {
  sValue,         // a value must start
  sValueOrClose,  // after "[": a value or "]"
  sKeyOrClose,    // after "{": a key or "}"
  sKey,           // after "," in an object: a key
  sColon,         // after an object key
  sAfterValue,    // after a value inside a container: "," or the close
  sString,
  sEscape,
  sHex1,
  sHex2,
  sHex3,
  sHex4,
  sMinus,     // "-"
  sZero,      // a leading 0
  sInt,       // integer digits after the first non-zero one
  sDot,       // "."
  sFrac,      // fraction digits
  sExp,       // "e" or "E"
  sExpSign,   // the exponent's sign
  sExpDigit,  // exponent digits
  sTrue1,
  sTrue2,
  sTrue3,
  sFalse1,
  sFalse2,
  sFalse3,
  sFalse4,
  sNull1,
  sNull2,
  sNull3,
  sTopEnd,  // a top-level scalar ended; any further byte completes it
  sDone,
  sFailed,
  // Not a place in the grammar but a step's word that the chunk ran out,
  // where to resume already stored; never stored itself.
  sChunkEnd,
};

// The context words of a syntax error.
enum Context : std::uint8_t {
  cBeginValue,
  cBeginKey,
  cAfterKey,
  cAfterPair,
  cAfterElement,
  cInString,
  cInEscape,
  cInHex,
  cInNumber,
  cAfterDot,
  cInExponent,
  cTrueR,
  cTrueU,
  cTrueE,
  cFalseA,
  cFalseL,
  cFalseS,
  cFalseE,
  cNullU,
  cNullL,
};

constexpr std::array<std::string_view, 20> contextText = {
    "looking for beginning of value",
    "looking for beginning of object key string",
    "after object key",
    "after object key:value pair",
    "after array element",
    "in string literal",
    "in string escape code",
    "in \\u hexadecimal character escape",
    "in numeric literal",
    "after decimal point in numeric literal",
    "in exponent of numeric literal",
    "in literal true (expecting 'r')",
    "in literal true (expecting 'u')",
    "in literal true (expecting 'e')",
    "in literal false (expecting 'a')",
    "in literal false (expecting 'l')",
    "in literal false (expecting 's')",
    "in literal false (expecting 'e')",
    "in literal null (expecting 'u')",
    "in literal null (expecting 'l')",
};

// The states of the literals true, false and null, in order: the letter
// each expects and the context of its error; the last one ends the literal.
struct LiteralStep {
  unsigned char letter;
  std::uint8_t context;
  bool last;
};
constexpr std::array<LiteralStep, sNull3 - sTrue1 + 1> literalSteps = {{
    {'r', cTrueR, false},
    {'u', cTrueU, false},
    {'e', cTrueE, true},
    {'a', cFalseA, false},
    {'l', cFalseL, false},
    {'s', cFalseS, false},
    {'e', cFalseE, true},
    {'u', cNullU, false},
    {'l', cNullL, false},
    {'l', cNullL, true},
}};

constexpr std::size_t innerLevels = 64;
constexpr std::size_t outerWords = (Scanner::maxDepth - innerLevels + 63) / 64;

// The four whitespace bytes, one lookup.
constexpr std::array<bool, 256> spaceBytes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {' ', '\t', '\n', '\r'}) table[c] = true;
  return table;
}();
bool isSpace(unsigned char c) { return spaceBytes[c]; }
constexpr bool isDigit(unsigned char c) { return ascii::isDigit(static_cast<char>(c)); }
// The escapes of one letter after the backslash.
bool isShortEscape(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    default: return false;
  }
}
constexpr bool isHex(unsigned char c) { return ascii::isHexDigit(static_cast<char>(c)); }

// The offending byte between apostrophes, shown as a character literal.
void appendQuotedByte(std::string& out, unsigned char c) {
  static constexpr char controlLetters[] = "abtnvfr";  // 0x07 .. 0x0D
  out += '\'';
  if (c == '\'') {
    out += "\\'";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c >= 0x07 && c <= 0x0D) {
    out += '\\';
    out += controlLetters[c - 0x07];
  } else if (c < 0x20) {
    out += "\\x";
    out += ascii::hexDigit(c >> 4);
    out += ascii::hexDigit(c);
  } else if (c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {
    out += "\\u00";
    out += ascii::hexDigit(c >> 4);
    out += ascii::hexDigit(c);
  } else {
    // The Latin-1 character of that code, in UTF-8.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
}

}  // namespace

Scanner::Status Scanner::fail(unsigned char byte, std::uint8_t context) {
  error_ = "invalid character ";
  appendQuotedByte(error_, byte);
  error_ += ' ';
  error_ += contextText[context];
  state_ = sFailed;
  return Status::Error;
}

bool Scanner::push(bool isObject) {
  if (depth_ < innerLevels) {
    const std::uint64_t bit = std::uint64_t{1} << depth_++;
    inner_ = isObject ? (inner_ | bit) : (inner_ & ~bit);
    return true;
  }
  return pushDeep(isObject);
}

bool Scanner::pushDeep(bool isObject) {
  if (depth_ == maxDepth) {
    error_ = "json: exceeded maximum nesting depth of " + std::to_string(maxDepth);
    state_ = sFailed;
    return false;
  }
  const std::size_t level = depth_++;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  if (!outer_) outer_ = std::make_unique<std::uint64_t[]>(outerWords);
  std::uint64_t& word = outer_[(level - innerLevels) / 64];
  word = isObject ? (word | bit) : (word & ~bit);
  return true;
}

void Scanner::pushArrays(std::size_t count) {
  // Clears the bits of the new levels a word at a time.
  std::size_t level = depth_;
  const std::size_t end = depth_ + count;
  while (level < end) {
    std::uint64_t* word = &inner_;
    std::size_t offset = level;
    if (level >= innerLevels) {
      if (!outer_) outer_ = std::make_unique<std::uint64_t[]>(outerWords);
      word = &outer_[(level - innerLevels) / 64];
      offset = (level - innerLevels) % 64;
    }
    const std::size_t span = std::min(end - level, 64 - offset);
    const std::uint64_t bits = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << offset;
    *word &= ~bits;
    level += span;
  }
  depth_ = static_cast<std::uint32_t>(end);
}

bool Scanner::topIsObject() const {
  const std::size_t level = depth_ - 1;
  const std::uint64_t word = level < innerLevels ? inner_ : outer_[(level - innerLevels) / 64];
  return (word >> (level % 64)) & 1;
}

// One call of feed(): the chunk, the byte it is at, and the steps of the
// grammar, in its order. A step takes the scan on from byte i in its state,
// going straight on into the steps that follow it, up to where the next
// value must start (sValue) or to a state that it hands back to feed():
// one that is rarely reached (a top-level scalar's end, an escape or a
// literal cut by the chunk's end or wrong, ...), or a final one: sChunkEnd
// (suspend() stored where to resume), sDone (i is the value's end) or
// sFailed (i is the offending byte; fail() or push() stored the state and
// the error). Every step is inlined into feed(): the common states go from
// one to the next without storing where they are, values() looping from
// one value to the next; the state is stored only when the chunk runs out.
struct Scanner::Feed {
  Scanner& scanner;
  std::string_view bytes;
  const unsigned char* p;
  std::size_t n;
  bool inKey;  // the open string is an object key
  std::size_t i = 0;
  unsigned char c = 0;

  // Values, one after another.
  [[gnu::always_inline]] State values();
  [[gnu::always_inline]] State value() {  // a value must start
    if (!token()) return suspend(sValue);
    return valueAt();
  }
  [[gnu::always_inline]] State valueAt();  // c at byte i starts a value
  [[gnu::always_inline]] State arrays();   // c at byte i is "[": a run of them

  // Containers and their keys.
  [[gnu::always_inline]] State valueOrClose() {  // after "[": a value or "]"
    if (!token()) return suspend(sValueOrClose);
    if (c == ']') return close();
    return sValue;
  }
  [[gnu::always_inline]] State keyOrClose() {  // after "{": a key or "}"
    if (!token()) return suspend(sKeyOrClose);
    if (c == '}') return close();
    return keyAt();
  }
  [[gnu::always_inline]] State key() {  // after "," in an object: a key
    if (!token()) return suspend(sKey);
    return keyAt();
  }
  [[gnu::always_inline]] State keyAt() {  // c at byte i must open a key
    if (c != '"') return refuse(cBeginKey);
    inKey = true;
    ++i;
    return string();
  }
  [[gnu::always_inline]] State colon() {  // after an object key
    if (!token()) return suspend(sColon);
    if (c != ':') return refuse(cAfterKey);
    ++i;
    return sValue;
  }
  [[gnu::always_inline]] State afterValue();  // after a value inside a container: "," or the close
  [[gnu::always_inline]] State close();       // c at byte i closes the innermost container

  // Strings and their escapes.
  [[gnu::always_inline]] State string();
  [[gnu::always_inline]] State escape(State state);  // sEscape, sHex1 .. sHex4

  // Numbers and literals.
  [[gnu::always_inline]] State number(State state);  // sMinus .. sExpDigit
  [[gnu::always_inline]] State literalAt(std::string_view word, State first);
  [[gnu::always_inline]] State literal(State state);  // sTrue1 .. sNull3

  // The end of a number, string or literal: the top-level value waits for
  // the next byte (or the end of input); inside a container the separator
  // follows.
  [[gnu::always_inline]] State afterScalar() const { return scanner.depth_ == 0 ? sTopEnd : sAfterValue; }
  [[gnu::always_inline]] State topEnd() {  // any further byte completes the value
    if (i == n) return suspend(sTopEnd);
    return done(i);
  }

  // The final states.
  [[gnu::always_inline]] State suspend(State at) {
    scanner.state_ = at;
    scanner.inKey_ = inKey;
    return sChunkEnd;
  }
  [[gnu::always_inline]] State done(std::size_t end) {
    scanner.state_ = sDone;
    i = end;
    return sDone;
  }
  // A syntax error at byte i, in c.
  [[gnu::always_inline]] State refuse(std::uint8_t context) {
    scanner.fail(c, context);
    return sFailed;
  }

  // The next byte that is not whitespace, in c; false at the chunk's end.
  [[gnu::always_inline]] bool token() {
    for (; i < n; ++i) {
      c = p[i];
      if (!isSpace(c)) return true;
    }
    return false;
  }
};

inline State Scanner::Feed::values() {
  // A value, then (inside a container) the separators and closing brackets
  // after it, up to where the next value must start: the loop of the
  // grammar, gone round without storing the state.
  for (;;) {
    State next = value();
    if (next == sAfterValue) next = afterValue();
    if (next != sValue) return next;
  }
}

inline State Scanner::Feed::valueAt() {
  State first;  // of a number
  switch (c) {
    case '"':
      inKey = false;
      ++i;
      return string();
    case '{':
      if (!scanner.push(true)) return sFailed;
      ++i;
      return keyOrClose();
    case '[': return arrays();
    case 't': return literalAt("true", sTrue1);
    case 'f': return literalAt("false", sFalse1);
    case 'n': return literalAt("null", sNull1);
    case '-': first = sMinus; break;
    case '0': first = sZero; break;
    default:
      if (c < '1' || c > '9') return refuse(cBeginValue);
      first = sInt;
      break;
  }
  ++i;
  return number(first);
}

inline State Scanner::Feed::arrays() {
  // A run of opening brackets at once, as deep as the limit allows; a
  // bracket beyond it fails in push().
  std::size_t run = 1;
  while (i + run < n && p[i + run] == '[') ++run;
  if (run == 1) {
    if (!scanner.push(false)) return sFailed;
    ++i;
    return valueOrClose();
  }
  const std::size_t allowed = std::min<std::size_t>(run, maxDepth - scanner.depth_);
  scanner.pushArrays(allowed);
  i += allowed;
  if (allowed < run) {
    scanner.push(false);
    return sFailed;
  }
  return valueOrClose();
}

inline State Scanner::Feed::afterValue() {
  for (;;) {
    if (!token()) return suspend(sAfterValue);
    if (scanner.topIsObject()) {
      if (c == ',') {
        ++i;
        return key();
      }
      if (c != '}') return refuse(cAfterPair);
    } else {
      if (c == ',') {
        ++i;
        return sValue;
      }
      if (c != ']') return refuse(cAfterElement);
    }
    if (close() == sDone) return sDone;
  }
}

inline State Scanner::Feed::close() {
  // So does each closing bracket right after it that matches its container,
  // taken at once.
  if (--scanner.depth_ == 0) return done(i + 1);
  ++i;
  while (i < n && (p[i] == ']' || p[i] == '}') &&
         p[i] == static_cast<unsigned char>(scanner.topIsObject() ? '}' : ']')) {
    if (--scanner.depth_ == 0) return done(i + 1);
    ++i;
  }
  return sAfterValue;
}

inline State Scanner::Feed::string() {
  // The plain bytes of a string many at a time (the grammar lets any byte
  // of 0x80 or more stand in a string), and each escape that lies whole
  // within the chunk at once; one cut by the chunk's end, or a wrong one,
  // goes through the escape states.
  for (;;) {
    i = literalRunEnd(bytes, i);
    // Escapes right after one another need no scan between them.
    for (;;) {
      if (i == n) return suspend(sString);
      c = p[i];
      if (c == '"') {
        ++i;
        return inKey ? colon() : afterScalar();
      }
      if (c != '\\') break;
      if (i + 1 < n && isShortEscape(p[i + 1])) {
        i += 2;
        continue;
      }
      if (i + 5 < n && p[i + 1] == 'u' && isHex(p[i + 2]) && isHex(p[i + 3]) && isHex(p[i + 4]) && isHex(p[i + 5])) {
        i += 6;
        continue;
      }
      ++i;
      return sEscape;
    }
    if (c < 0x20) return refuse(cInString);
    // A plain byte after an escape: the run goes on.
  }
}

inline State Scanner::Feed::escape(State state) {
  // An escape cut by the chunk's end, or a wrong one, a byte at a time.
  for (; i < n; ++i) {
    c = p[i];
    if (state == sEscape) {
      if (isShortEscape(c)) {
        ++i;
        return sString;
      }
      if (c != 'u') return refuse(cInEscape);
      state = sHex1;
      continue;
    }
    if (!isHex(c)) return refuse(cInHex);
    if (state == sHex4) {
      ++i;
      return sString;
    }
    state = static_cast<State>(state + 1);
  }
  return suspend(state);
}

inline State Scanner::Feed::number(State state) {
  // A byte at a time, from the byte after its first.
  for (; i < n; ++i) {
    c = p[i];
    switch (state) {
      case sMinus:
        if (c == '0') {
          state = sZero;
        } else if (c >= '1' && c <= '9') {
          state = sInt;
        } else {
          return refuse(cInNumber);
        }
        break;
      case sInt:
        if (isDigit(c)) break;
        [[fallthrough]];
      case sZero:
        if (c == '.') {
          state = sDot;
        } else if (c == 'e' || c == 'E') {
          state = sExp;
        } else {
          return afterScalar();  // the byte is not part of the number
        }
        break;
      case sDot:
        if (!isDigit(c)) return refuse(cAfterDot);
        state = sFrac;
        break;
      case sFrac:
        if (isDigit(c)) break;
        if (c != 'e' && c != 'E') return afterScalar();
        state = sExp;
        break;
      case sExp:
        if (c == '+' || c == '-') {
          state = sExpSign;
        } else if (isDigit(c)) {
          state = sExpDigit;
        } else {
          return refuse(cInExponent);
        }
        break;
      case sExpSign:
        if (!isDigit(c)) return refuse(cInExponent);
        state = sExpDigit;
        break;
      default:  // sExpDigit
        if (isDigit(c)) break;
        return afterScalar();
    }
  }
  return suspend(state);
}

inline State Scanner::Feed::literalAt(std::string_view word, State first) {
  // A literal that lies whole within the chunk is taken at once; any other
  // goes through its states byte by byte, which find the wrong byte.
  if (n - i >= word.size() && std::memcmp(p + i, word.data(), word.size()) == 0) {
    i += word.size();
    return afterScalar();
  }
  ++i;
  return first;
}

inline State Scanner::Feed::literal(State state) {
  // The letter each state expects, and the context of its error.
  for (; i < n; ++i) {
    c = p[i];
    const LiteralStep& step = literalSteps[state - sTrue1];
    if (c != step.letter) return refuse(step.context);
    if (step.last) {
      ++i;
      return afterScalar();
    }
    state = static_cast<State>(state + 1);
  }
  return suspend(state);
}

Scanner::Status Scanner::feed(std::string_view bytes, std::size_t& used) {
  Feed feed{*this, bytes, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), inKey_};
  auto state = static_cast<State>(state_);
  for (;;) {
    switch (state) {
      case sValue: state = feed.values(); break;
      case sValueOrClose: state = feed.valueOrClose(); break;
      case sKeyOrClose: state = feed.keyOrClose(); break;
      case sKey: state = feed.key(); break;
      case sColon: state = feed.colon(); break;
      case sAfterValue: state = feed.afterValue(); break;
      case sString: state = feed.string(); break;
      case sEscape:
      case sHex1:
      case sHex2:
      case sHex3:
      case sHex4: state = feed.escape(state); break;
      case sMinus:
      case sZero:
      case sInt:
      case sDot:
      case sFrac:
      case sExp:
      case sExpSign:
      case sExpDigit: state = feed.number(state); break;
      case sTrue1:
      case sTrue2:
      case sTrue3:
      case sFalse1:
      case sFalse2:
      case sFalse3:
      case sFalse4:
      case sNull1:
      case sNull2:
      case sNull3: state = feed.literal(state); break;
      case sTopEnd: state = feed.topEnd(); break;
      case sDone:
      case sFailed:
      case sChunkEnd: break;
    }
    // The final states, from a step or from an earlier call.
    if (state == sChunkEnd) {
      used = feed.n;
      return Status::More;
    }
    if (state == sDone) {
      used = feed.i;
      return Status::Done;
    }
    if (state == sFailed) {
      used = feed.i;
      return Status::Error;
    }
  }
}

Scanner::Status Scanner::finish() {
  switch (state_) {
    case sDone: return Status::Done;
    case sFailed: return Status::Error;
    case sTopEnd:
    case sZero:
    case sInt:
    case sFrac:
    case sExpDigit:
      if (depth_ == 0) {
        state_ = sDone;
        return Status::Done;
      }
      break;
    default: break;
  }
  error_ = "unexpected EOF";
  state_ = sFailed;
  return Status::Error;
}

void Scanner::reset() {
  inner_ = 0;
  depth_ = 0;
  state_ = sValue;
  inKey_ = false;
  error_.clear();
}

FirstValue::Status FirstValue::tooLarge() {
  copy_ = "json: message value exceeds " + std::to_string(maxBytes_) + " bytes";
  text_ = {};
  return status_ = Status::TooLarge;
}

FirstValue::Status FirstValue::feed(std::string_view chunk) {
  if (status_ != Status::More) return status_;
  if (!started_) {
    // Leading whitespace is not kept; the scanner would skip it anyway.
    std::size_t skip = 0;
    while (skip < chunk.size() && isSpace(static_cast<unsigned char>(chunk[skip]))) ++skip;
    chunk.remove_prefix(skip);
    if (chunk.empty()) return status_;
    started_ = true;
  }
  // One byte beyond the room left tells a value that ends right at the limit
  // (a top-level number needs the byte after it) from one that goes beyond.
  const std::size_t room = maxBytes_ - copy_.size();
  const std::string_view piece = chunk.substr(0, room < chunk.size() ? room + 1 : chunk.size());
  std::size_t used = 0;
  switch (scanner_.feed(piece, used)) {
    case Scanner::Status::Done:
      if (used > room) return tooLarge();
      if (copy_.empty()) {
        text_ = piece.substr(0, used);
      } else {
        copy_.append(piece.data(), used);
        text_ = copy_;
      }
      return status_ = Status::Done;
    case Scanner::Status::Error: return status_ = Status::Error;
    case Scanner::Status::More: break;
  }
  if (piece.size() > room) return tooLarge();
  copy_.append(piece);
  return status_;
}

FirstValue::Status FirstValue::finish() {
  if (status_ != Status::More) return status_;
  if (scanner_.finish() == Scanner::Status::Error) return status_ = Status::Error;
  text_ = copy_;
  return status_ = Status::Done;
}

std::string_view FirstValue::error() const {
  if (status_ == Status::TooLarge) return copy_;
  return scanner_.error();
}

void FirstValue::reset() {
  scanner_.reset();
  // Keep a modest buffer for the next message; give back a large one.
  if (copy_.capacity() > std::size_t{64} * 1024) {
    std::string().swap(copy_);
  } else {
    copy_.clear();
  }
  text_ = {};
  status_ = Status::More;
  started_ = false;
}

}  // namespace cardtable::json
