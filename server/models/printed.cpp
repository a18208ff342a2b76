// The printed form of the envelope and of generic values, for the log.
#include "models/printed.hpp"

#include <cstring>
#include <string_view>

#include "base/bytes.hpp"
#include "base/client_text.hpp"
#include "json/writer.hpp"
#include "models/appender.hpp"
#include "models/walk.hpp"

namespace cardtable::models {

namespace {

using detail::Appender;

// A client's text: as it is, or with its control bytes escaped so that
// the entry stays one line (base/client_text.hpp).
void putText(Appender& out, std::string_view text) {
  if (!log::hasControl(text)) [[likely]] {
    out.put(text);
    return;
  }
  std::string escaped;
  log::appendClientText(escaped, text);
  out.put(escaped);
}

// The log's form: <nil>, [a b], map[k:v].
struct Printed {
  static constexpr std::string_view absent = "<nil>";
  static void scalar(Appender& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: out.put(v.asBool() ? "true" : "false"); break;
      case Value::Kind::Number:
        out.advance(json::writePrintedNumber(out.room(json::maxNumberBytes), v.asNumber()));
        break;
      case Value::Kind::Text: putText(out, v.asText()); break;
      default: out.put(absent); break;
    }
  }
  static void open(Appender& out, Value::Kind kind) {
    if (kind == Value::Kind::Map) out.put("map");
    out.put('[');
  }
  static void separator(Appender& out) { out.put(' '); }
  static void key(Appender& out, const std::string& k) {
    putText(out, k);
    out.put(':');
  }
  static void close(Appender& out, Value::Kind) { out.put(']'); }
};

}  // namespace

// Logged for every message. Most carry no data: "{type <nil>}" is then
// written with one growth of the string.
void appendPrinted(std::string& string, const DataObject& envelope) {
  if (envelope.Data.isAbsent() && !log::hasControl(envelope.Type)) {
    constexpr std::string_view rest = " <nil>}";
    const std::string_view type = envelope.Type;
    bytes::appendWritten(string, 1 + type.size() + rest.size(), [&](char* p) {
      p[0] = '{';
      std::memcpy(p + 1, type.data(), type.size());
      std::memcpy(p + 1 + type.size(), rest.data(), rest.size());
    });
    return;
  }
  Appender out(string);
  out.put('{');
  putText(out, envelope.Type);
  out.put(' ');
  detail::walk<Printed>(out, envelope.Data);
  out.put('}');
  out.finish();
}

void appendPrinted(std::string& out, const Value& value) { detail::walk<Printed>(out, value); }

}  // namespace cardtable::models
