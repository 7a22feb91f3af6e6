// quantile.cc -- histogram quantiles by linear interpolation inside a bucket.
#include "agent/figures/quantile.h"

#include <cstdint>

namespace vostrel::agent {

std::optional<double> histogramQuantile(double q, const Histogram& h) {
  if (!(q >= 0 && q <= 1)) return std::nullopt;
  uint64_t total = 0;
  for (uint64_t c : h.counts) total += c;
  if (total == 0) return std::nullopt;
  const double rank = q * static_cast<double>(total);
  uint64_t below = 0;  // cumulative count under the current bucket
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
    const uint64_t cumulative = below + h.counts[i];
    if (static_cast<double>(cumulative) >= rank) {
      const double start = i == 0 ? 0.0 : kHistogramBounds[i - 1];
      const double end = kHistogramBounds[i];
      // Only q = 0 reaches an empty first bucket; its lower bound answers.
      if (h.counts[i] == 0) return start;
      return start + (end - start) *
                         ((rank - static_cast<double>(below)) / static_cast<double>(h.counts[i]));
    }
    below = cumulative;
  }
  return kHistogramBounds[kHistogramBuckets - 1];
}

Histogram histogramSince(const Histogram& older, const Histogram& newer) {
  Histogram out;
  for (std::size_t i = 0; i < out.counts.size(); ++i) {
    out.counts[i] = newer.counts[i] > older.counts[i] ? newer.counts[i] - older.counts[i] : 0;
    out.count += out.counts[i];
  }
  out.sum = newer.sum > older.sum ? newer.sum - older.sum : 0;
  return out;
}

}  // namespace vostrel::agent
