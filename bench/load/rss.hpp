// The server's resident memory as the loads see it: VmRSS of
// /proc/PID/status, and the readings of the memory load with their peak,
// their share of the server's memory budget and what they were at each
// second after the load ended.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cardtable::bench {

// VmRSS of a process in KiB, from /proc/PID/status.
std::expected<std::uint64_t, std::string> residentKiB(int pid);

class RssTrack {
 public:
  // budgetBytes 0: no budget to compare with.
  explicit RssTrack(std::uint64_t budgetBytes = 0) : budgetBytes_(budgetBytes) {}

  // A reading `at` seconds from the start; readings come in time order.
  void add(double at, std::uint64_t kib);
  // The load's end, `at` seconds from the start.
  void markEnd(double at) { end_ = at; }

  std::size_t samples() const { return samples_.size(); }
  std::uint64_t first() const { return samples_.empty() ? 0 : samples_.front().kib; }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t budgetKiB() const { return budgetBytes_ / 1024; }

  // A reading in percent of the budget; 0 without a budget.
  double percentOfBudget(std::uint64_t kib) const;
  // How far the peak went above the budget, in percent of it; negative
  // when it stayed below, 0 without a budget or readings.
  double peakOverBudgetPct() const;
  // The first reading at least `seconds` after the end (0: the reading at
  // the end); none when no reading came that late.
  std::optional<std::uint64_t> afterEnd(double seconds) const;

 private:
  struct Sample {
    double at;
    std::uint64_t kib;
  };

  std::uint64_t budgetBytes_;
  std::vector<Sample> samples_;
  std::uint64_t peak_ = 0;
  std::optional<double> end_;
};

}  // namespace cardtable::bench
