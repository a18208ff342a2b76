// A latency histogram with bounded relative error: fixed buckets, no
// allocation when recording, mergeable across threads.
#pragma once

#include <array>
#include <cstdint>

namespace cardtable::bench {

class Histogram {
 public:
  // Values below 2^subBits are exact; above, each power of two is split into
  // 2^(subBits - 1) buckets, so a bucket is at most 1/32 of its value wide.
  static constexpr unsigned subBits = 6;
  static constexpr unsigned maxBits = 44;  // about 4.9 hours in nanoseconds
  static constexpr std::size_t bucketCount =
      (std::size_t{1} << subBits) + (maxBits - subBits) * (std::size_t{1} << (subBits - 1));

  void record(std::uint64_t value) {
    ++buckets_[bucketOf(value)];
    ++count_;
    sum_ += value;
    if (value > max_) max_ = value;
  }
  void merge(const Histogram& other);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  double mean() const { return count_ == 0 ? 0 : static_cast<double>(sum_) / static_cast<double>(count_); }
  // The value at quantile q (0..1): the midpoint of the bucket that holds
  // it, never above the largest value recorded; 0 when empty.
  std::uint64_t quantile(double q) const;

  static std::size_t bucketOf(std::uint64_t value);
  static std::uint64_t lowestOf(std::size_t bucket);
  static std::uint64_t highestOf(std::size_t bucket);  // inclusive

 private:
  std::array<std::uint64_t, bucketCount> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace cardtable::bench
