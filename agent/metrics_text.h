// metrics_text.h -- the Prometheus text exposition of /metrics.
//
// Three families that never double count when summed: vostrel_server_*
// {server}, vostrel_site_*{server,site} and vostrel_category_*
// {server,site,category}. Counters end in _total and use base units; the
// levels are gauges; response time is a _seconds_total counter beside the
// answered-request counter, so that their quotient is the mean.
#pragma once

#include <string>

#include "agent/stats_view.h"

namespace vostrel::agent {

std::string metricsText(const StatsView& view);

// A label value with \, " and line feeds escaped.
std::string escapeLabel(const std::string& value);

}  // namespace vostrel::agent
