// The frames of the burst's unfinished values.
#include "load/unfinished.hpp"

#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

// Builds byte strings of any requested size that stay open on purpose. A value is cut or padded to
// size first, then masked behind a header whose opcode byte and declared length depend on the
// form; a head is made from the ordinary upgrade request instead.
constexpr std::string_view valueStart = R"({"type":"x","data":")";

}  // namespace

std::string_view unfinishedFormName(UnfinishedForm form) {
  switch (form) {
    case UnfinishedForm::Fragment: return "fragment";
    case UnfinishedForm::Partial: return "partial";
    case UnfinishedForm::Head: return "head";
  }
  return "?";
}

std::optional<UnfinishedForm> unfinishedFormNamed(std::string_view name) {
  for (const UnfinishedForm form : {UnfinishedForm::Fragment, UnfinishedForm::Partial, UnfinishedForm::Head}) {
    if (unfinishedFormName(form) == name) return form;
  }
  return std::nullopt;
}

std::string unfinishedValue(std::size_t bytes) {
  std::string value(valueStart.substr(0, bytes));
  value.resize(bytes, 'a');
  return value;
}

std::string unfinishedValueFrame(UnfinishedForm form, std::size_t bytes, std::uint32_t mask) {
  constexpr std::uint8_t textStart = 0x01;  // opcode 1, FIN clear
  constexpr std::uint8_t text = 0x81;       // opcode 1, FIN set
  const bool fragment = form == UnfinishedForm::Fragment;
  std::string out;
  // The longest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of masking key.
  out.reserve(14 + bytes);
  // The extra byte can change the header's size: with 125 bytes a Fragment keeps the one-byte
  // length, while a Partial declares 126 and needs the 16-bit field.
  appendFrameHeader(out, fragment ? textStart : text, fragment ? bytes : bytes + 1, mask);
  appendMaskedPayload(out, unfinishedValue(bytes), mask);
  return out;
}

std::string unfinishedHead(std::string_view hostForUri, std::uint16_t port, std::size_t bytes) {
  std::string head = upgradeRequest(hostForUri, port, "dGhlIHNhbXBsZSBub25jZQ==");
  head.resize(head.size() - 2);  // the blank line that would end it
  head += "X-Pad: ";
  if (head.size() > bytes) head.resize(bytes);
  head.resize(bytes, 'a');
  return head;
}

}  // namespace cardtable::bench
