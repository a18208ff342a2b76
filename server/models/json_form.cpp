// The envelope and generic values as compact JSON (RFC 8259).
#include "models/json_form.hpp"

#include <string_view>

#include "json/writer.hpp"
#include "models/appender.hpp"
#include "models/walk.hpp"

namespace cardtable::models {

namespace {

using detail::Appender;

// Compact JSON: no blanks, strings escaped by json::appendQuoted.
struct Compact {
  static constexpr std::string_view absent = "null";
  static void scalar(Appender& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: out.put(v.asBool() ? "true" : "false"); break;
      case Value::Kind::Number: out.advance(json::writeNumber(out.room(json::maxNumberBytes), v.asNumber())); break;
      case Value::Kind::Text: quoted(out, v.asText()); break;
      // Every other kind comes out as null, so a list or map passed here would lose its elements.
      default: out.put(absent); break;
    }
  }
  // appendQuoted works on the string itself, not through the Appender, so finish() must come
  // before it and resume() after it, before the next put.
  static void quoted(Appender& out, const std::string& text) {
    json::appendQuoted(out.finish(), text);
    out.resume();
  }
  static void open(Appender& out, Value::Kind kind) { out.put(kind == Value::Kind::Map ? '{' : '['); }
  static void separator(Appender& out) { out.put(','); }
  static void key(Appender& out, const std::string& k) {
    quoted(out, k);
    out.put(':');
  }
  static void close(Appender& out, Value::Kind kind) { out.put(kind == Value::Kind::Map ? '}' : ']'); }
};

}  // namespace

// Adds to what `out` already holds. Type "a" with absent data gives {"type":"a","data":null}.
void appendJson(std::string& out, const DataObject& envelope) {
  out += "{\"type\":";
  json::appendQuoted(out, envelope.Type);
  out += ",\"data\":";
  // The Value overload must leave `out` complete when it returns, because the closing brace is
  // then added to the string directly.
  appendJson(out, envelope.Data);
  out += '}';
}

void appendJson(std::string& out, const Value& value) { detail::walk<Compact>(out, value); }

}  // namespace cardtable::models
