// quantile.h -- a quantile estimated from a response-time histogram, the way Prometheus's
// histogram_quantile() estimates it from the exported buckets, so that `vostrel show`, the JSON
// API and a Prometheus query agree.
#pragma once

#include <optional>

#include "common/layout/histogram.h"

namespace vostrel::agent {

// The q-quantile (0 <= q <= 1) of the observations in `h`, in seconds: the bucket holding the
// rank q * count is found over the cumulative counts, and the value interpolated linearly
// between its lower bound (0 for the first bucket) and its upper bound; a rank in the +Inf
// bucket gives the last finite bound. nullopt without observations or for q outside [0, 1].
std::optional<double> histogramQuantile(double q, const Histogram& h);

// `newer` less `older`, bucket by bucket (counters: a bucket that went back, as after a reset,
// counts as zero), with the count the sum of the buckets.
Histogram histogramSince(const Histogram& older, const Histogram& newer);

}  // namespace vostrel::agent
