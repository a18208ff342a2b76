// Bucket arithmetic and quantiles of the latency histogram.
#include "load/histogram.hpp"

#include <bit>
#include <cmath>

namespace cardtable::bench {
namespace {

constexpr std::uint64_t exactLimit = std::uint64_t{1} << Histogram::subBits;
constexpr std::size_t perOctave = std::size_t{1} << (Histogram::subBits - 1);

}  // namespace

std::size_t Histogram::bucketOf(std::uint64_t value) {
  if (value < exactLimit) return static_cast<std::size_t>(value);
  unsigned top = 63 - static_cast<unsigned>(std::countl_zero(value));
  if (top >= maxBits) return bucketCount - 1;
  const unsigned shift = top - (subBits - 1);
  const std::size_t sub = static_cast<std::size_t>(value >> shift) & (perOctave - 1);
  return exactLimit + (top - subBits) * perOctave + sub;
}

std::uint64_t Histogram::lowestOf(std::size_t bucket) {
  if (bucket < exactLimit) return bucket;
  const std::size_t octave = (bucket - exactLimit) / perOctave;
  const std::size_t sub = (bucket - exactLimit) % perOctave;
  const unsigned shift = static_cast<unsigned>(octave) + 1;
  return (static_cast<std::uint64_t>(perOctave) + sub) << shift;
}

std::uint64_t Histogram::highestOf(std::size_t bucket) {
  if (bucket + 1 >= bucketCount) return UINT64_MAX;
  return lowestOf(bucket + 1) - 1;
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < bucketCount; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  if (other.max_ > max_) max_ = other.max_;
}

std::uint64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  // The rank of the wanted value among the sorted values, counted from 1.
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank == 0) rank = 1;
  if (rank >= count_) return max_;  // the largest value is known exactly
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bucketCount; ++i) {
    seen += buckets_[i];
    if (seen >= rank) {
      const std::uint64_t low = lowestOf(i);
      const std::uint64_t high = i + 1 >= bucketCount ? max_ : highestOf(i);
      const std::uint64_t mid = low + (high - low) / 2;
      return mid < max_ ? mid : max_;
    }
  }
  return max_;
}

}  // namespace cardtable::bench
