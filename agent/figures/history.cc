// history.cc -- samples and rates.
#include "agent/figures/history.h"

#include "agent/figures/figure_table.h"
#include "agent/figures/quantile.h"

namespace vostrel::agent {

// Turns samples of cumulative figures into per-second rates and ratios. Series keeps samples in
// time order, and rates() picks a base sample inside the window and hands it here with the newest.
// A counter that went back gives a rate of 0, and a span that is not positive gives no rates.
Rates ratesBetween(const Sample& older, const Sample& newer) {
  Rates r;
  r.span = newer.time - older.time;
  if (r.span <= 0) {
    r.span = 0;
    return r;
  }
  const Figures& a = older.figures;
  const Figures& b = newer.figures;
  auto perSecond = [&](int64_t from, int64_t to) {
    return to > from ? static_cast<double>(to - from) / r.span : 0.0;
  };
  for (const auto& figure : kFigureTable) {
    if (figure.rate) r.*figure.rate = perSecond(a.*figure.whole, b.*figure.whole);
  }
  if (b.requests > a.requests) {
    r.errorRatio =
        static_cast<double>(b.errors - a.errors) / static_cast<double>(b.requests - a.requests);
  }
  // The responses of the span alone: what the rates describe, not the whole run.
  const Histogram span = histogramSince(a.duration, b.duration);
  r.p50 = histogramQuantile(0.5, span);
  r.p95 = histogramQuantile(0.95, span);
  r.p99 = histogramQuantile(0.99, span);
  if (b.answered > a.answered) {
    r.meanResponseTime =
        (b.responseTime - a.responseTime) / static_cast<double>(b.answered - a.answered);
  }
  return r;
}

void Series::add(double time, const Figures& figures, double keepSeconds) {
  samples_.push_back({time, figures});
  while (!samples_.empty() && samples_.front().time < time - keepSeconds) samples_.pop_front();
}

Rates Series::rates(double window) const {
  if (samples_.size() < 2) return {};
  const Sample& newest = samples_.back();
  const Sample* oldest = &samples_.back();
  for (auto it = samples_.rbegin() + 1; it != samples_.rend(); ++it) {
    // The tolerance keeps a sample on the window's edge despite rounding: newest at 100, window
    // 30, the one at 70 still counts.
    if (it->time < newest.time - window - 1e-6) break;
    oldest = &*it;
  }
  // With samples 10 s apart and a window of 5, the base is the sample before the newest.
  if (oldest == &newest) oldest = &*(samples_.rbegin() + 1);  // window shorter than one step
  return ratesBetween(*oldest, newest);
}

}  // namespace vostrel::agent
