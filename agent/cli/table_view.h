// table_view.h -- the terminal tables of `vostrel show`, `watch` and
// `servers`.
#pragma once

#include <string>

#include "agent/figures/stats_view.h"

namespace vostrel::agent {

// Totals per server, site and category, one row each, with the rates when
// the view has them.
std::string statsTable(const StatsView& view);

// One row per server: pid, family, endpoints, segment, buckets, version,
// state.
std::string serversTable(const StatsView& view);

// Byte counts as "12.3 KiB", seconds as "12.3 ms".
std::string humanBytes(double bytes);
std::string humanSeconds(const std::optional<double>& seconds);

}  // namespace vostrel::agent
