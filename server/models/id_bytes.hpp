// IdBytes: an identifier whose text is a UUID's canonical form (RFC 4122:
// 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens, of any version and variant), held as its 16 bytes. The text is
// formed again when it is read.
#pragma once

#include <optional>
#include <string_view>

#include "base/uuid.hpp"
#include "models/id_text.hpp"

namespace cardtable::models {

using IdBytes = uuid::Bytes;

// The bytes of `text` when it is a UUID's canonical text, so that idText()
// gives `text` back; nothing for any other text, upper-case digits
// included: IDs compare as texts, and each text has one form here at most.
inline std::optional<IdBytes> idBytes(std::string_view text) { return uuid::parse(text); }

// The canonical text of `bytes`.
IdText idText(const IdBytes& bytes);

}  // namespace cardtable::models
