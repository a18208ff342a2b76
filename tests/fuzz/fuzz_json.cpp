// Fuzz target: a message's payload through the first-value reader, the
// envelope decoder and the printed form, in chunks; and for every document
// that decodes, the round trip decode -> encode -> decode gives the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/scanner.hpp"
#include "models/data_object.hpp"
#include "models/json_form.hpp"
#include "models/printed.hpp"

using namespace cardtable;

namespace {

// Decodes the first value of `text` fed in pieces of `piece` bytes.
bool firstValue(std::string_view text, std::size_t piece, std::string& value) {
  json::FirstValue reader;
  json::FirstValue::Status status = json::FirstValue::Status::More;
  std::size_t fed = 0;
  while (status == json::FirstValue::Status::More && fed < text.size()) {
    const std::size_t n = std::min(piece, text.size() - fed);
    status = reader.feed(text.substr(fed, n));
    fed += n;
  }
  if (status == json::FirstValue::Status::More) status = reader.finish();
  if (status != json::FirstValue::Status::Done) {
    if (reader.error().empty()) __builtin_trap();
    return false;
  }
  value.assign(reader.text());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string whole, split;
  const bool okWhole = firstValue(text, text.size() + 1, whole);
  const bool okSplit = firstValue(text, piece, split);
  if (okWhole != okSplit) __builtin_trap();
  if (!okWhole) return 0;

  auto envelope = models::decodeDataObject(whole);
  if (!envelope) {
    if (envelope.error().rfind("json: cannot unmarshal ", 0) != 0) __builtin_trap();
    return 0;
  }
  std::string printed;
  models::appendPrinted(printed, *envelope);

  std::string encoded;
  models::appendJson(encoded, *envelope);
  std::string again;
  if (!firstValue(encoded, encoded.size() + 1, again)) __builtin_trap();
  auto decodedAgain = models::decodeDataObject(again);
  if (!decodedAgain) __builtin_trap();
  std::string printedAgain;
  models::appendPrinted(printedAgain, *decodedAgain);
  if (printed != printedAgain) __builtin_trap();
  return 0;
}
