// The growth of one figure over another, fitted by least squares over
// samples: the server's resident bytes over the games it has filed. A fit
// over many samples is not thrown off by memory that grows in steps (a
// block mapped ahead of need), as the difference of two readings is.
#pragma once

#include <cstddef>

namespace cardtable::bench {

class GrowthFit {
 public:
  void add(double x, double y) {
    ++n_;
    // Shifted by the first sample, so that large values lose no precision.
    if (n_ == 1) {
      x0_ = x;
      y0_ = y;
    }
    x -= x0_;
    y -= y0_;
    sx_ += x;
    sy_ += y;
    sxx_ += x * x;
    sxy_ += x * y;
  }

  std::size_t samples() const { return n_; }

  // dy/dx of the fitted line; 0 with fewer than two distinct x.
  double slope() const {
    const double n = static_cast<double>(n_);
    const double d = n * sxx_ - sx_ * sx_;
    if (n_ < 2 || d <= 0) return 0;
    return (n * sxy_ - sx_ * sy_) / d;
  }

 private:
  std::size_t n_ = 0;
  double x0_ = 0, y0_ = 0;
  double sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

}  // namespace cardtable::bench
