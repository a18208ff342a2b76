// Decoding the message envelope from JSON, and its JSON and printed forms.
// Every walk over nested values uses an explicit stack, never recursion.
#include "models/data_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cardtable::models {

namespace {

using json::Reader;

// A stack that keeps its first N elements inline and spills beyond them, so
// that shallow values are walked without allocating.
template <class T, std::size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_[size_ - 1 - N]; }
  void push(const T& item) {
    if (size_ < N) {
      inline_[size_] = item;
    } else {
      spill_.push_back(item);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= N) spill_.pop_back();
  }

 private:
  T inline_[N];  // left uninitialised: only pushed slots are read
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

constexpr std::size_t inlineDepth = 16;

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

// Appends to a string through a pointer into room made ahead, so that each
// small piece costs a bounds check and a copy. The string holds the room
// too until finish() cuts it to what was written.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {
    const std::size_t used = out.size();
    setRoom(used, std::max(out.capacity(), used + 64));
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }
  void put(std::string_view s) {
    if (static_cast<std::size_t>(end_ - cur_) < s.size()) grow(s.size());
    std::memcpy(cur_, s.data(), s.size());
    cur_ += s.size();
  }
  // Room for `n` bytes at cur(); advance() past those written.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(char* to) { cur_ = to; }
  // The string as written so far, for a writer of its own; resume() after.
  std::string& finish() {
    out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
    return out_;
  }
  void resume() {
    const std::size_t used = out_.size();
    setRoom(used, std::max(out_.capacity(), used + 64));
  }

 private:
  // The first `used` bytes kept, and room after them up to `size`.
  void setRoom(std::size_t used, std::size_t size) {
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    cur_ = out_.data() + used;
    end_ = out_.data() + size;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    setRoom(used, std::max(used + n, 2 * out_.size()));
  }
  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// Walks a value without recursion, writing it in the form of `Style`.
template <class Style>
void walk(Appender& out, const Value& root) {
  if (root.kind() != Value::Kind::List && root.kind() != Value::Kind::Map) {
    Style::scalar(out, root);  // absent too: the common case of a message without data
    return;
  }
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  SmallStack<Frame, inlineDepth> open;
  const Value* value = &root;
  while (value != nullptr) {
    if (value->kind() == Value::Kind::List || value->kind() == Value::Kind::Map) {
      Style::open(out, value->kind());
      if (value->asList().empty() && value->asMap().empty()) {
        Style::close(out, value->kind());
      } else {
        open.push({value, 0});
      }
    } else {
      Style::scalar(out, *value);
    }
    value = nullptr;
    while (!open.empty()) {
      Frame& frame = open.back();
      const Value& container = *frame.container;
      if (container.kind() == Value::Kind::List) {
        const Value::List& list = container.asList();
        if (frame.next < list.size()) {
          if (frame.next != 0) Style::separator(out);
          value = &list[frame.next++];
          break;
        }
      } else {
        const Value::Map& map = container.asMap();
        if (frame.next < map.size()) {
          if (frame.next != 0) Style::separator(out);
          const Value::Entry& entry = map[frame.next++];
          Style::key(out, entry.first);
          value = &entry.second;
          break;
        }
      }
      Style::close(out, container.kind());
      open.pop();
    }
  }
}

template <class Style>
void walk(std::string& string, const Value& root) {
  if (root.isAbsent()) {
    string += Style::absent;
    return;
  }
  Appender out(string);
  walk<Style>(out, root);
  out.finish();
}

// The log's form: <nil>, [a b], map[k:v].
struct Printed {
  static constexpr std::string_view absent = "<nil>";
  static void scalar(Appender& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: out.put(v.asBool() ? "true" : "false"); break;
      case Value::Kind::Number:
        out.advance(json::writePrintedNumber(out.room(json::maxNumberBytes), v.asNumber()));
        break;
      case Value::Kind::Text: out.put(v.asText()); break;
      default: out.put(absent); break;
    }
  }
  static void open(Appender& out, Value::Kind kind) {
    if (kind == Value::Kind::Map) out.put("map");
    out.put('[');
  }
  static void separator(Appender& out) { out.put(' '); }
  static void key(Appender& out, const std::string& k) {
    out.put(k);
    out.put(':');
  }
  static void close(Appender& out, Value::Kind) { out.put(']'); }
};

// Compact JSON (RFC 8259).
struct Compact {
  static constexpr std::string_view absent = "null";
  static void scalar(Appender& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: out.put(v.asBool() ? "true" : "false"); break;
      case Value::Kind::Number: out.advance(json::writeNumber(out.room(json::maxNumberBytes), v.asNumber())); break;
      case Value::Kind::Text: quoted(out, v.asText()); break;
      default: out.put(absent); break;
    }
  }
  static void quoted(Appender& out, const std::string& text) {
    json::appendQuoted(out.finish(), text);
    out.resume();
  }
  static void open(Appender& out, Value::Kind kind) { out.put(kind == Value::Kind::Map ? '{' : '['); }
  static void separator(Appender& out) { out.put(','); }
  static void key(Appender& out, const std::string& k) {
    quoted(out, k);
    out.put(':');
  }
  static void close(Appender& out, Value::Kind kind) { out.put(kind == Value::Kind::Map ? '}' : ']'); }
};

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

void appendJson(std::string& out, const DataObject& envelope) {
  out += "{\"type\":";
  json::appendQuoted(out, envelope.Type);
  out += ",\"data\":";
  appendJson(out, envelope.Data);
  out += '}';
}

void appendJson(std::string& out, const Value& value) { walk<Compact>(out, value); }

// Logged for every message. Most carry no data: "{type <nil>}" is then
// written with one growth of the string.
void appendPrinted(std::string& string, const DataObject& envelope) {
  if (envelope.Data.isAbsent()) {
    constexpr std::string_view rest = " <nil>}";
    const std::string_view type = envelope.Type;
    bytes::appendWritten(string, 1 + type.size() + rest.size(), [&](char* p) {
      p[0] = '{';
      std::memcpy(p + 1, type.data(), type.size());
      std::memcpy(p + 1 + type.size(), rest.data(), rest.size());
    });
    return;
  }
  Appender out(string);
  out.put('{');
  out.put(envelope.Type);
  out.put(' ');
  walk<Printed>(out, envelope.Data);
  out.put('}');
  out.finish();
}

void appendPrinted(std::string& out, const Value& value) { walk<Printed>(out, value); }

}  // namespace cardtable::models
