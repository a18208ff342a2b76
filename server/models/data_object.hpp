// The message envelope: a type and generic data, its decoding from JSON, its
// JSON encoding and its printed form for the log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "models/value.hpp"

namespace cardtable::models {

struct DataObject {
  std::string Type;
  Value Data;
};

// Decodes one JSON value that has already passed json::Scanner into a fresh
// envelope. Fails with the decoder's text ("json: cannot unmarshal ...").
std::expected<DataObject, std::string> decodeDataObject(std::string_view json);

// Compact JSON of the envelope: {"type":...,"data":...}, no line feed.
// No reply is encoded with it today: the tests pin the encoding with it and
// the JSON fuzz target's decode-encode-decode round trip checks the decoder
// against it. gameInitHandler writes its reply, whose only variable part is
// an ID that needs no escaping, by hand: building the envelope and encoding
// it costs about 250 ns a reply (five heap blocks) against 2 ns for three
// copies, and 3-8% more of the server's processor time per reply at full
// load (64 connections x 16 in flight).
void appendJson(std::string& out, const DataObject& envelope);
void appendJson(std::string& out, const Value& value);

// The printed form: "{" Type " " form-of-Data "}".
void appendPrinted(std::string& out, const DataObject& envelope);
void appendPrinted(std::string& out, const Value& value);

}  // namespace cardtable::models
