// The message envelope: a type and generic data, and its decoding from JSON.
// Its forms are in printed.hpp (the log's) and json_form.hpp (compact JSON).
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

}  // namespace cardtable::models
