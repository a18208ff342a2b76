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

// The slots of one of the scratch's vectors while a value is decoded: where
// they lie and how many are in use are held here, apart from the vector, so
// that the decoding loop keeps them in registers. They are reloaded only
// when the vector grows.
template <class T>
class Slots {
 public:
  explicit Slots(std::vector<T>& kept) : kept_(kept), data_(kept.data()), size_(kept.size()) {}

  std::size_t count() const { return count_; }
  T& last() { return data_[count_ - 1]; }
  // The slots in use from `start` on.
  std::span<T> from(std::size_t start) { return std::span(data_ + start, data_ + count_); }
  // The slot after those in use, made if there is none; takeSpare() puts it
  // in use. Its address holds until the next slot is made, which may move
  // them all.
  [[gnu::always_inline]] T& spare() {
    if (count_ == size_) grow();
    return data_[count_];
  }
  void takeSpare() { ++count_; }
  [[gnu::always_inline]] T& take() {
    T& slot = spare();
    takeSpare();
    return slot;
  }
  // Those from `count` on out of use again.
  void dropTo(std::size_t count) { count_ = count; }
  void dropLast() { --count_; }

 private:
  // Twice as many slots, the old ones moved, and where they lie reloaded.
  [[gnu::always_inline]] void grow() {
    resize(kept_);
    data_ = kept_.data();
    size_ = kept_.size();
  }
  // Out of line: rarely called, and the loop keeps its registers.
  [[gnu::noinline]] static void resize(std::vector<T>& kept) {
    kept.resize(std::max<std::size_t>(64, kept.size() * 2));
  }

  std::vector<T>& kept_;
  T* data_;
  std::size_t size_;
  std::size_t count_ = 0;
};

// Decodes the value that starts next into `out` (absent), using slots of
// `scratch`, in one step for each part of the JSON grammar (RFC 8259): a
// value, the members of an object, the elements of an array, the scalars,
// and the end of a container. A scalar is made where it stays: in `out`, or
// in the slot just taken for the innermost open container. Every step is
// inlined into run(), so that the slots and their counts stay in registers:
// the decoder must not be handed to anything out of line. The loop is
// sensitive to how it is written: nextSlot() asks for an object first, and
// a container's end tests its emptiness on the counts before making a span,
// which GCC turns into fewer instructions per container (the jsonShape
// micro-benchmarks show it).
class GenericDecoder {
 public:
  GenericDecoder(Reader& reader, Value& out, Mismatch& mismatch, DecodeScratch& scratch)
      : reader_(reader),
        mismatch_(mismatch),
        scratch_(scratch),
        out_(out),
        values_(scratch.values),
        entries_(scratch.entries),
        open_(scratch.open),
        slot_(&out) {}
  GenericDecoder(const GenericDecoder&) = delete;
  GenericDecoder& operator=(const GenericDecoder&) = delete;

  [[gnu::always_inline]] void run() {
    do {
      value();
    } while (nextSlot());
  }

 private:
  using Open = DecodeScratch::Open;
  using Place = DecodeScratch::Place;

  // value: a scalar made in the current slot, or an object or array opened
  // there, its elements to come.
  [[gnu::always_inline]] void value() {
    switch (const Reader::Kind kind = reader_.peek()) {
      case Reader::Kind::Null: reader_.readLiteral(); break;  // the slot stays absent
      case Reader::Kind::False:
      case Reader::Kind::True: boolean(kind == Reader::Kind::True); break;
      case Reader::Kind::Number: number(); break;
      case Reader::Kind::String: text(); break;
      case Reader::Kind::Array:
        reader_.beginArray();
        open({static_cast<std::uint32_t>(values_.count()), place_, false});
        break;
      case Reader::Kind::Object:
        reader_.beginObject();
        open({static_cast<std::uint32_t>(entries_.count()), place_, true});
        break;
    }
  }
  [[gnu::always_inline]] void open(const Open& container) { open_.take() = container; }

  // The next slot to fill: a new member or element of the innermost open
  // container, after closing those that end here; false once the value is
  // whole.
  [[gnu::always_inline]] bool nextSlot() {
    while (open_.count() != 0) {
      const Open container = open_.last();
      if (container.isMap) {
        if (nextMember()) return true;
        closeObject(container);
      } else {
        if (nextElement()) return true;
        closeArray(container);
      }
      open_.dropLast();
    }
    return false;
  }

  // member = string name-separator value: the key read into a new entry,
  // whose value is the next slot; false at the end of the object.
  [[gnu::always_inline]] bool nextMember() {
    Value::Entry& entry = entries_.spare();
    if (!reader_.nextKey(entry.first)) return false;
    entries_.takeSpare();
    place_ = Place::Entries;
    slot_ = &entry.second;
    return true;
  }

  // An element of an array: a new slot; false at the end of the array.
  [[gnu::always_inline]] bool nextElement() {
    if (!reader_.nextElement()) return false;
    place_ = Place::Values;
    slot_ = &values_.take();
    return true;
  }

  // The scalars. null leaves the slot absent.
  [[gnu::always_inline]] void boolean(bool b) {
    *slot_ = Value::boolean(b);
    reader_.readLiteral();
  }
  [[gnu::always_inline]] void number() {
    const std::string_view written = reader_.readNumberText();
    if (const auto number = json::parseNumber(written)) {
      *slot_ = Value::number(*number);
    } else {
      mismatch_.note(Mismatch::Place::DataNumber, written);
    }
  }
  [[gnu::always_inline]] void text() {
    std::string& text = scratch_.text;
    reader_.readString(text);
    if (text.size() <= DecodeScratch::sharedTextBytes) {
      *slot_ = Value::text(text, storage_.get());
    } else {
      *slot_ = Value::text(std::move(text));  // its buffer is not copied
      text = std::string();
    }
  }

  // The end of a container: its elements moved from their slots to a block
  // of their own, which the slot holding the container takes.
  [[gnu::always_inline]] void closeArray(const Open& array) {
    Value::List list = values_.count() == array.start
                           ? Value::List()
                           : Value::List::movedInto(storage_.get(), values_.from(array.start));
    values_.dropTo(array.start);
    lastSlot(array.place).adoptList(std::move(list));
  }
  [[gnu::always_inline]] void closeObject(const Open& object) {
    Value::Map map = entries_.count() == object.start ? Value::Map() : mapOf(entries_.from(object.start));
    entries_.dropTo(object.start);
    lastSlot(object.place).adoptSortedMap(std::move(map));
  }
  // The members in key order; of a repeated key only the last stays.
  [[gnu::always_inline]] Value::Map mapOf(std::span<Value::Entry> members) {
    if (members.size() == 1 || !Value::keyOrder(members, scratch_.order)) {
      return Value::Map::movedInto(storage_.get(), members);
    }
    const std::vector<std::uint32_t>& order = scratch_.order;
    Value::Map map = Value::Map::movedInto(storage_.get(), order.size(),
                                           [&](std::size_t i) -> Value::Entry& { return members[order[i]]; });
    // The values of repeated keys that were not kept.
    for (Value::Entry& left : members) left.second = Value();
    return map;
  }
  // The last slot of a place: while a container is open, the slot that
  // holds it stays the last of its parent's, as whatever its own elements
  // add after it is gone again by the time it closes.
  [[gnu::always_inline]] Value& lastSlot(Place place) {
    switch (place) {
      case Place::Values: return values_.last();
      case Place::Entries: return entries_.last().second;
      default: return out_;
    }
  }

  Reader& reader_;
  Mismatch& mismatch_;
  DecodeScratch& scratch_;
  Value& out_;
  Slots<Value> values_;          // the elements of the open arrays, innermost last
  Slots<Value::Entry> entries_;  // the members of the open objects, innermost last
  Slots<Open> open_;             // the open containers, innermost last
  StorageHold storage_;          // made with the first block or text
  Place place_ = Place::Root;    // where `slot_` is: the last slot of that place
  Value* slot_;                  // where the next value goes
};

void decodeWithScratch(Reader& outer, Value& out, Mismatch& mismatch, DecodeScratch& scratch) {
  // A copy of the reader that no one else can see, so that its position can
  // stay in a register; handed back on every way out.
  Reader reader = outer;
  struct HandBack {
    Reader& outer;
    Reader& reader;
    ~HandBack() { outer = reader; }
  } handBack{outer, reader};
  GenericDecoder(reader, out, mismatch, scratch).run();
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
