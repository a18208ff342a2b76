// The envelope and generic values as compact JSON (RFC 8259).
#pragma once

#include <string>

#include "models/data_object.hpp"
#include "models/value.hpp"

namespace cardtable::models {

// {"type":...,"data":...}, both members always, no line feed, appended to
// `out`. No reply is encoded with it today: the tests pin the encoding with
// it and the JSON fuzz target's decode-encode-decode round trip checks the
// decoder against it. gameInitHandler writes its reply by hand: its only
// variable part is an ID that needs no escaping, so three copies into a
// buffer on the stack make it, where this would take an envelope built on
// the heap and a walk over it for every reply.
void appendJson(std::string& out, const DataObject& envelope);
// A value alone: absent as null, a map's members in key byte order.
void appendJson(std::string& out, const Value& value);

}  // namespace cardtable::models
