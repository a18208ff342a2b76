// Reading VmRSS, and the peak and the readings after the end of a load.
#include "load/rss.hpp"

#include <cstdio>
#include <fstream>

namespace cardtable::bench {

// Reads a process's resident memory from procfs, and judges a series of such readings against a
// byte budget and the time the load ended.
std::expected<std::uint64_t, std::string> residentKiB(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      unsigned long long kib = 0;
      // Offset 6 skips "VmRSS:", and %llu skips the blanks before the number.
      if (std::sscanf(line.c_str() + 6, "%llu", &kib) == 1) return kib;
    }
  }
  return std::unexpected("no VmRSS in " + path);
}

void RssTrack::add(double at, std::uint64_t kib) {
  samples_.push_back({at, kib});
  if (kib > peak_) peak_ = kib;
}

double RssTrack::percentOfBudget(std::uint64_t kib) const {
  if (budgetBytes_ == 0) return 0;
  // KiB to bytes, then to percent: 98304 KiB against a budget of 67108864 bytes gives 150, so such
  // a peak is 50 over.
  return static_cast<double>(kib) * 1024.0 * 100.0 / static_cast<double>(budgetBytes_);
}

double RssTrack::peakOverBudgetPct() const {
  if (budgetBytes_ == 0 || samples_.empty()) return 0;
  return percentOfBudget(peak_) - 100.0;
}

std::optional<std::uint64_t> RssTrack::afterEnd(double seconds) const {
  if (!end_) return std::nullopt;
  const double when = *end_ + seconds;
  // With the end at 10 and seconds = 1, readings at 10.5 and 11.2 yield the one at 11.2. The first
  // match is the earliest because readings are added in time order.
  for (const Sample& s : samples_) {
    if (s.at >= when) return s.kib;
  }
  return std::nullopt;
}

}  // namespace cardtable::bench
