// A UUID's canonical text formed again from its 16 bytes.
#include "models/id_bytes.hpp"

namespace cardtable::models {

IdText idText(const IdBytes& bytes) {
  const uuid::Text text = uuid::format(bytes);
  IdText id;
  id.assign(text.data(), text.size());
  return id;
}

}  // namespace cardtable::models
