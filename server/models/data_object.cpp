// Decoding the message envelope, and the generic value of its data, from
// JSON. Nested values are decoded with an explicit stack, never recursion.
#include "models/data_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "json/reader.hpp"

namespace cardtable::models {

namespace {

using json::Reader;

std::string_view kindName(Reader::Kind kind) {
  switch (kind) {
    case Reader::Kind::Null: return "null";
    case Reader::Kind::False:
    case Reader::Kind::True: return "bool";
    case Reader::Kind::Number: return "number";
    case Reader::Kind::String: return "string";
    case Reader::Kind::Array: return "array";
    case Reader::Kind::Object: return "object";
  }
  return "value";
}

// The first type mismatch met while decoding, kept as views into the input
// until the text is needed.
struct Mismatch {
  enum class Place : std::uint8_t { None, Type, DataNumber };
  Place place = Place::None;
  std::string_view detail;  // the kind of value, or the number as written

  void note(Place where, std::string_view what) {
    if (place != Place::None) return;
    place = where;
    detail = what;
  }
  std::string text() const {
    std::string out = "json: cannot unmarshal ";
    if (place == Place::Type) {
      out += detail;
      out += " into DataObject.type of type text";
    } else {
      out += "number ";
      out += detail;
      out += " into DataObject.data of type generic value";
    }
    return out;
  }
};

// What the decoder keeps between messages on its thread: slots for the
// elements of the containers still open, gathered there until each closes
// and is given a block of exactly its size. Slots beyond those in use hold
// absent values (and keys left empty or stale). Beyond the bound below the
// vectors are given back.
struct DecodeScratch {
  static constexpr std::size_t keptBytes = 8 << 20;  // for each of the vectors
  // Longer texts are moved to a string of their own on the heap.
  static constexpr std::size_t sharedTextBytes = 4096;

  enum class Place : std::uint8_t { Root, Values, Entries };
  struct Open {
    std::uint32_t start;  // its first element in `values` or `entries`
    Place place;          // where the container itself is: the last slot there
    bool isMap;
  };
  std::vector<Value> values;          // the elements of the open lists, innermost last
  std::vector<Value::Entry> entries;  // the members of the open maps, innermost last
  std::vector<Open> open;             // innermost last
  std::vector<std::uint32_t> order;   // a map's entries in key order
  std::string text;

  template <class T>
  static void trim(std::vector<T>& v) {
    if (v.capacity() * sizeof(T) > keptBytes) std::vector<T>().swap(v);
  }
  void trim() {
    trim(values);
    trim(entries);
    trim(open);
    trim(order);
    if (text.capacity() > keptBytes) std::string().swap(text);
  }
  void clear() {
    values.clear();
    entries.clear();
    open.clear();
  }
};

DecodeScratch& decodeScratch() {
  thread_local DecodeScratch scratch;
  return scratch;
}

// Twice as many slots, the old ones moved.
template <class T>
[[gnu::noinline]] void growSlots(std::vector<T>& slots) {
  slots.resize(std::max<std::size_t>(64, slots.size() * 2));
}

// Decodes the value that starts next into `out` (absent), using slots of
// `scratch`. Scalars are made where they stay: in `out`, or in the slot just
// taken for the innermost open container. The slots in use and their count
// are kept in local variables, so that the loop need not reload them.
void decodeWithScratch(Reader& outer, Value& out, Mismatch& mismatch, DecodeScratch& scratch) {
  // A copy of the reader that no one else can see, so that its position can
  // stay in a register; handed back on every way out.
  Reader reader = outer;
  struct HandBack {
    Reader& outer;
    Reader& reader;
    ~HandBack() { outer = reader; }
  } handBack{outer, reader};
  using Open = DecodeScratch::Open;
  using Place = DecodeScratch::Place;
  Value* values = scratch.values.data();
  std::size_t valueSlots = scratch.values.size();
  std::size_t valueCount = 0;
  Value::Entry* entries = scratch.entries.data();
  std::size_t entrySlots = scratch.entries.size();
  std::size_t entryCount = 0;
  Open* open = scratch.open.data();
  std::size_t openSlots = scratch.open.size();
  std::size_t openCount = 0;
  StorageHold storage;  // made with the first block or text

  // The last slot of a place: while a container is open, the slot that
  // holds it stays the last of its parent's, as whatever its own elements
  // add after it is gone again by the time it closes.
  const auto lastSlot = [&](Place place) -> Value& {
    switch (place) {
      case Place::Values: return values[valueCount - 1];
      case Place::Entries: return entries[entryCount - 1].second;
      default: return out;
    }
  };
  const auto push = [&](const Open& container) {
    if (openCount == openSlots) {
      growSlots(scratch.open);
      open = scratch.open.data();
      openSlots = scratch.open.size();
    }
    open[openCount++] = container;
  };

  Place place = Place::Root;  // where `slot` is: the last slot of that place
  Value* slot = &out;
  for (;;) {
    switch (reader.peek()) {
      case Reader::Kind::Null:
        reader.readLiteral();  // the slot stays absent
        break;
      case Reader::Kind::False:
      case Reader::Kind::True:
        *slot = Value::boolean(reader.peek() == Reader::Kind::True);
        reader.readLiteral();
        break;
      case Reader::Kind::Number: {
        const std::string_view written = reader.readNumberText();
        if (const auto number = json::parseNumber(written)) {
          *slot = Value::number(*number);
        } else {
          mismatch.note(Mismatch::Place::DataNumber, written);
        }
        break;
      }
      case Reader::Kind::String:
        reader.readString(scratch.text);
        if (scratch.text.size() <= DecodeScratch::sharedTextBytes) {
          *slot = Value::text(scratch.text, storage.get());
        } else {
          *slot = Value::text(std::move(scratch.text));  // its buffer is not copied
          scratch.text = std::string();
        }
        break;
      case Reader::Kind::Array:
        reader.beginArray();
        push({static_cast<std::uint32_t>(valueCount), place, false});
        break;
      case Reader::Kind::Object:
        reader.beginObject();
        push({static_cast<std::uint32_t>(entryCount), place, true});
        break;
    }
    // The next slot to fill: a new element or member of the innermost open
    // container, closing those that end here. A slot's address holds until
    // the next one is taken, which may move them all.
    for (;;) {
      if (openCount == 0) return;
      const Open container = open[openCount - 1];
      if (!container.isMap) {
        if (reader.nextElement()) {
          if (valueCount == valueSlots) {
            growSlots(scratch.values);
            values = scratch.values.data();
            valueSlots = scratch.values.size();
          }
          place = Place::Values;
          slot = &values[valueCount++];
          break;
        }
        Value::List list;
        if (valueCount != container.start) {
          list = Value::List::movedInto(storage.get(), std::span(values + container.start, values + valueCount));
          valueCount = container.start;
        }
        lastSlot(container.place).adoptList(std::move(list));
      } else {
        if (entryCount == entrySlots) {
          growSlots(scratch.entries);
          entries = scratch.entries.data();
          entrySlots = scratch.entries.size();
        }
        if (reader.nextKey(entries[entryCount].first)) {
          place = Place::Entries;
          slot = &entries[entryCount++].second;
          break;
        }
        Value::Map map;
        const std::span<Value::Entry> members(entries + container.start, entries + entryCount);
        if (members.empty()) {
          // no block
        } else if (members.size() > 1 && Value::keyOrder(members, scratch.order)) {
          const std::vector<std::uint32_t>& order = scratch.order;
          map = Value::Map::movedInto(storage.get(), order.size(),
                                      [&](std::size_t i) -> Value::Entry& { return members[order[i]]; });
          // The values of repeated keys that were not kept.
          for (Value::Entry& left : members) left.second = Value();
        } else {
          map = Value::Map::movedInto(storage.get(), members);
        }
        entryCount = container.start;
        lastSlot(container.place).adoptSortedMap(std::move(map));
      }
      --openCount;
    }
  }
}

// Decodes the value that starts next into `out`, replacing what it held.
// A container's elements are gathered in slots kept by the thread, then
// moved to their own block as it closes, in storage shared by the whole
// decoded value when the block is small.
void decodeGeneric(Reader& reader, Value& out, Mismatch& mismatch) {
  DecodeScratch& scratch = decodeScratch();
  out = Value();
  try {
    decodeWithScratch(reader, out, mismatch, scratch);
  } catch (...) {
    scratch.clear();  // the slots no longer hold only absent values
    throw;
  }
  scratch.trim();
}

enum class Member : std::uint8_t { None, Type, Data };

// An exact key first, then one equal but for the case of ASCII letters.
Member selectMember(std::string_view key) {
  if (key == "type") return Member::Type;
  if (key == "data") return Member::Data;
  if (ascii::equalsIgnoringCase(key, "type")) return Member::Type;
  if (ascii::equalsIgnoringCase(key, "data")) return Member::Data;
  return Member::None;
}

}  // namespace

std::expected<DataObject, std::string> decodeDataObject(std::string_view json) {
  // One object returned on every path, built where the caller wants it.
  std::expected<DataObject, std::string> result;
  Reader reader(json);
  const Reader::Kind top = reader.peek();
  if (top == Reader::Kind::Null) return result;
  if (top != Reader::Kind::Object) {
    std::string error = "json: cannot unmarshal ";
    error += kindName(top);
    error += " into value of type DataObject";
    result = std::unexpected(std::move(error));
    return result;
  }
  DataObject& envelope = *result;
  // Members apply in document order; a mismatch is remembered and decoding
  // goes on to the end of the value.
  Mismatch mismatch;
  std::string_view key;
  std::string unescapedKey;
  reader.beginObject();
  while (reader.nextKey(key, unescapedKey)) {
    switch (selectMember(key)) {
      case Member::Type: {
        const Reader::Kind kind = reader.peek();
        if (kind == Reader::Kind::String) {
          reader.readString(envelope.Type);
        } else if (kind == Reader::Kind::Null) {
          reader.readLiteral();  // leaves the type as it was
        } else {
          mismatch.note(Mismatch::Place::Type, kindName(kind));
          reader.skipValue();
        }
        break;
      }
      case Member::Data:
        if (reader.peek() == Reader::Kind::Null) {
          reader.readLiteral();  // what decodeGeneric makes of it, without its scratch
          envelope.Data = Value();
        } else {
          decodeGeneric(reader, envelope.Data, mismatch);
        }
        break;
      case Member::None: reader.skipValue(); break;
    }
  }
  if (mismatch.place != Mismatch::Place::None) result = std::unexpected(mismatch.text());
  return result;
}

}  // namespace cardtable::models
