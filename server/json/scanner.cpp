// The incremental JSON grammar check (RFC 8259) and the collection of the
// first value of a message across chunks.
#include "json/scanner.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "json/reader.hpp"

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

constexpr std::size_t innerLevels = 64;
constexpr std::size_t outerWords = (Scanner::maxDepth - innerLevels + 63) / 64;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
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
  if (depth_ == maxDepth) {
    error_ = "json: exceeded maximum nesting depth of " + std::to_string(maxDepth);
    state_ = sFailed;
    return false;
  }
  const std::size_t level = depth_++;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  std::uint64_t* word = &inner_;
  if (level >= innerLevels) {
    if (!outer_) outer_ = std::make_unique<std::uint64_t[]>(outerWords);
    word = &outer_[(level - innerLevels) / 64];
  }
  *word = isObject ? (*word | bit) : (*word & ~bit);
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

Scanner::Status Scanner::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (state_ == sDone) return Status::Done;
  if (state_ == sFailed) return Status::Error;

  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;

  // The end of a number or literal: the top-level value waits for the next
  // byte (or the end of input); inside a container the separator follows.
  auto endScalar = [this] { state_ = depth_ == 0 ? sTopEnd : sAfterValue; };
  // A value starting with `c` where one must start; false if it cannot.
  auto beginValue = [this](unsigned char c) {
    switch (c) {
      case '{':
        if (!push(true)) return true;  // state_ is sFailed
        state_ = sKeyOrClose;
        return true;
      case '[':
        if (!push(false)) return true;
        state_ = sValueOrClose;
        return true;
      case '"':
        inKey_ = false;
        state_ = sString;
        return true;
      case '-': state_ = sMinus; return true;
      case '0': state_ = sZero; return true;
      case 't': state_ = sTrue1; return true;
      case 'f': state_ = sFalse1; return true;
      case 'n': state_ = sNull1; return true;
      default:
        if (c >= '1' && c <= '9') {
          state_ = sInt;
          return true;
        }
        return false;
    }
  };

  // A syntax error at byte i; a nesting error already recorded.
  auto refuse = [&](unsigned char c, std::uint8_t context) {
    used = i;
    return fail(c, context);
  };
  auto stopped = [&] {
    used = i;
    return Status::Error;
  };

  while (i < n) {
    const unsigned char c = p[i];
    bool closing = false;  // c is "]" or "}" closing the innermost container
    switch (state_) {
      case sValue:
      case sValueOrClose:
        if (isSpace(c)) break;
        if (c == ']' && state_ == sValueOrClose) {
          closing = true;
          break;
        }
        if (c == '[') {
          // A run of opening brackets at once, as deep as the limit allows;
          // a bracket beyond it fails in push().
          std::size_t run = 1;
          while (i + run < n && p[i + run] == '[') ++run;
          if (run == 1) {
            if (!push(false)) return stopped();
            ++i;
            state_ = sValueOrClose;
            continue;
          }
          const std::size_t allowed = std::min<std::size_t>(run, maxDepth - depth_);
          pushArrays(allowed);
          i += allowed;
          if (allowed < run) {
            push(false);
            return stopped();
          }
          state_ = sValueOrClose;
          continue;
        }
        if (!beginValue(c)) return refuse(c, cBeginValue);
        if (state_ == sFailed) return stopped();
        break;
      case sKeyOrClose:
        if (isSpace(c)) break;
        if (c == '}') {
          closing = true;
          break;
        }
        if (c != '"') return refuse(c, cBeginKey);
        inKey_ = true;
        state_ = sString;
        break;
      case sKey:
        if (isSpace(c)) break;
        if (c != '"') return refuse(c, cBeginKey);
        inKey_ = true;
        state_ = sString;
        break;
      case sColon:
        if (isSpace(c)) break;
        if (c != ':') return refuse(c, cAfterKey);
        state_ = sValue;
        break;
      case sAfterValue:
        if (isSpace(c)) break;
        if (topIsObject()) {
          if (c == ',') {
            state_ = sKey;
            break;
          }
          if (c == '}') {
            closing = true;
            break;
          }
          return refuse(c, cAfterPair);
        }
        if (c == ',') {
          state_ = sValue;
          break;
        }
        if (c == ']') {
          closing = true;
          break;
        }
        return refuse(c, cAfterElement);

      case sString: {
        // The plain bytes of a string a word at a time (the grammar lets any
        // byte of 0x80 or more stand in a string), and each escape that lies
        // whole within the chunk at once; one cut by the chunk's end, or a
        // wrong one, goes through the escape states.
        for (;;) {
          i += literalRunLength(bytes.substr(i));
          if (i == n) {
            used = n;
            return Status::More;
          }
          const unsigned char s = p[i];
          if (s == '\\') {
            if (i + 1 < n && isShortEscape(p[i + 1])) {
              i += 2;
              continue;
            }
            if (i + 5 < n && p[i + 1] == 'u' && isHex(p[i + 2]) && isHex(p[i + 3]) && isHex(p[i + 4]) &&
                isHex(p[i + 5])) {
              i += 6;
              continue;
            }
            state_ = sEscape;
            break;
          }
          if (s != '"') return refuse(s, cInString);  // a byte below 0x20
          if (inKey_) {
            state_ = sColon;
          } else {
            endScalar();
          }
          break;
        }
        break;
      }
      case sEscape:
        if (isShortEscape(c)) {
          state_ = sString;
        } else if (c == 'u') {
          state_ = sHex1;
        } else {
          return refuse(c, cInEscape);
        }
        break;
      case sHex1:
      case sHex2:
      case sHex3:
      case sHex4:
        if (!isHex(c)) return refuse(c, cInHex);
        state_ = state_ == sHex4 ? std::uint8_t{sString} : static_cast<std::uint8_t>(state_ + 1);
        break;

      case sMinus:
        if (c == '0') {
          state_ = sZero;
        } else if (c >= '1' && c <= '9') {
          state_ = sInt;
        } else {
          return refuse(c, cInNumber);
        }
        break;
      case sZero:
      case sInt:
        if (isDigit(c) && state_ == sInt) break;
        if (c == '.') {
          state_ = sDot;
        } else if (c == 'e' || c == 'E') {
          state_ = sExp;
        } else {
          endScalar();
          continue;  // the byte is not part of the number
        }
        break;
      case sDot:
        if (!isDigit(c)) return refuse(c, cAfterDot);
        state_ = sFrac;
        break;
      case sFrac:
        if (isDigit(c)) break;
        if (c == 'e' || c == 'E') {
          state_ = sExp;
          break;
        }
        endScalar();
        continue;
      case sExp:
        if (c == '+' || c == '-') {
          state_ = sExpSign;
        } else if (isDigit(c)) {
          state_ = sExpDigit;
        } else {
          return refuse(c, cInExponent);
        }
        break;
      case sExpSign:
        if (!isDigit(c)) return refuse(c, cInExponent);
        state_ = sExpDigit;
        break;
      case sExpDigit:
        if (isDigit(c)) break;
        endScalar();
        continue;

      case sTrue1:
        if (c != 'r') return refuse(c, cTrueR);
        state_ = sTrue2;
        break;
      case sTrue2:
        if (c != 'u') return refuse(c, cTrueU);
        state_ = sTrue3;
        break;
      case sTrue3:
        if (c != 'e') return refuse(c, cTrueE);
        endScalar();
        break;
      case sFalse1:
        if (c != 'a') return refuse(c, cFalseA);
        state_ = sFalse2;
        break;
      case sFalse2:
        if (c != 'l') return refuse(c, cFalseL);
        state_ = sFalse3;
        break;
      case sFalse3:
        if (c != 's') return refuse(c, cFalseS);
        state_ = sFalse4;
        break;
      case sFalse4:
        if (c != 'e') return refuse(c, cFalseE);
        endScalar();
        break;
      case sNull1:
        if (c != 'u') return refuse(c, cNullU);
        state_ = sNull2;
        break;
      case sNull2:
        if (c != 'l') return refuse(c, cNullL);
        state_ = sNull3;
        break;
      case sNull3:
        if (c != 'l') return refuse(c, cNullL);
        endScalar();
        break;

      case sTopEnd:
        state_ = sDone;
        used = i;
        return Status::Done;
      default: break;
    }
    if (!closing) {
      ++i;
      continue;
    }
    if (--depth_ == 0) {
      state_ = sDone;
      used = i + 1;
      return Status::Done;
    }
    state_ = sAfterValue;
    ++i;
    // A run of closing brackets, each matching its container, at once; any
    // other byte goes through the states.
    while (i < n && (p[i] == ']' || p[i] == '}') && p[i] == static_cast<unsigned char>(topIsObject() ? '}' : ']')) {
      if (--depth_ == 0) {
        state_ = sDone;
        used = i + 1;
        return Status::Done;
      }
      ++i;
    }
  }
  used = n;
  return Status::More;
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
