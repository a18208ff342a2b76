// The printed form of the envelope and of generic values, as the log shows
// each received message: {TYPE DATA}, with <nil>, [a b] and map[k:v].
#pragma once

#include <string>

#include "models/data_object.hpp"
#include "models/value.hpp"

namespace cardtable::models {

// "{" Type " " form-of-Data "}", appended to `out`.
void appendPrinted(std::string& out, const DataObject& envelope);
// A value's form: absent as <nil>, booleans and numbers as the log writes
// them, a text as itself, a list as "[" forms separated by blanks "]", a
// map as "map[" key:form entries in key byte order "]". The type, keys and
// texts are a client's: their control bytes are written escaped
// (base/client_text.hpp), so that the form is one line.
void appendPrinted(std::string& out, const Value& value);

}  // namespace cardtable::models
