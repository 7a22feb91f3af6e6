// histogram.h -- the response-time histogram the agent exports: its bounds and its counts.
//
// One definition for whoever fills a histogram and for the agent that adds and renders it, so
// both sides agree on the bounds without a conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vostrel {

// Upper bounds in seconds, log-spaced from 100 µs to 60 s (1-2.5-5 steps, then 10, 30, 60).
inline constexpr double kHistogramBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                              0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                              1,      2.5,     5,      10,    30,     60};
inline constexpr std::size_t kHistogramBuckets = std::size(kHistogramBounds);

// counts[i] holds the observations in (bound[i-1], bound[i]] (not cumulative); counts[N] those
// above the last bound. `count` is their sum, `sum` the seconds observed.
struct Histogram {
  std::array<uint64_t, kHistogramBuckets + 1> counts{};
  double sum = 0;
  uint64_t count = 0;
};

static_assert(kHistogramBuckets >= 16);

constexpr bool boundsAscend() {
  for (std::size_t i = 1; i < kHistogramBuckets; ++i) {
    if (!(kHistogramBounds[i - 1] < kHistogramBounds[i])) return false;
  }
  return true;
}
static_assert(boundsAscend());
static_assert(kHistogramBounds[0] == 0.0001 && kHistogramBounds[kHistogramBuckets - 1] == 60);

}  // namespace vostrel
