// What went wrong during a load, by kind: how often, and the first text of
// each kind, for the report. Kept by one thread; read after it has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cardtable::bench {

class ErrorNotes {
 public:
  struct Entry {
    std::string kind;
    std::uint64_t count = 0;
    std::string first;
  };

  void note(std::string_view kind, std::string_view why) {
    for (Entry& e : entries_) {
      if (e.kind == kind) {
        ++e.count;
        return;
      }
    }
    entries_.push_back({std::string(kind), 1, std::string(why)});
  }
  void merge(const ErrorNotes& other) {
    for (const Entry& o : other.entries_) {
      bool found = false;
      for (Entry& e : entries_) {
        if (e.kind == o.kind) {
          e.count += o.count;
          found = true;
        }
      }
      if (!found) entries_.push_back(o);
    }
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace cardtable::bench
