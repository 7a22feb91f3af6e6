// metrics_text.h -- the Prometheus text exposition of /metrics.
//
// Three families that never double count when summed: vostrel_server_*
// {host,server}, vostrel_site_*{host,server,site} and vostrel_category_*
// {host,server,site,category}; `host` is the agent's host, `server` is the server's stable name,
// the pid and the segment are labels of vostrel_server_info only. Counters end in _total and use
// base units; the levels are gauges; the status classes are one family with a `code` label;
// response time is a _seconds_total counter beside the answered-request counter, so that their
// quotient is the mean.
#pragma once

#include <span>
#include <string>

#include "agent/figures/figure_table.h"
#include "agent/figures/stats_view.h"

namespace vostrel::agent {

struct MetricsOptions {
  bool legacy = false;  // legacy_metrics: the names before the code label, besides the new ones
  // The first label of every series (host="..."); empty: no host label. Two hosts' servers may
  // share a stable name; with it their series, and every rule that keeps it, stay apart.
  std::string host;
};

// `table`: the figures to render (every entry of kFigureTable by default).
std::string metricsText(const StatsView& view, const MetricsOptions& options = {},
                        std::span<const FigureInfo> table = kFigureTable);

// A label value with \, " and line feeds escaped.
std::string escapeLabel(const std::string& value);

}  // namespace vostrel::agent
