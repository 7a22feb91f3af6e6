// history.h -- time series of one server's, site's or category's figures,
// one sample per consumption, and the rates derived from them.
//
// Thread-safety: none; guarded by the owner's lock.
#pragma once

#include <deque>

#include "agent/figures/totals.h"

namespace vostrel::agent {

struct Sample {
  double time = 0;  // seconds since the epoch
  Figures figures;
};

// Per-second rates from `older` to `newer` (figure_table.h).
Rates ratesBetween(const Sample& older, const Sample& newer);

class Series {
 public:
  // Appends a sample and forgets those older than `keepSeconds` before it.
  void add(double time, const Figures& figures, double keepSeconds);

  // Rates from the oldest sample no older than `window` seconds before the
  // newest one to the newest; no rate with fewer than two samples.
  Rates rates(double window) const;

  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
};

}  // namespace vostrel::agent
