// figure_table.h -- the figures the agent keeps for a server, a site and a
// category, and the one table that names each of them for every output.
//
// Totals and history iterate the table to add, take and rate the figures;
// the JSON, the Prometheus text and the terminal table iterate it to render
// them. A new counter of the segment becomes visible everywhere by a member
// of Figures and one entry here. Derived values (ratios, means) are not
// figures: each renderer computes them from the figures.
#pragma once

#include <cstdint>
#include <optional>

#include "common/layout/records.h"

namespace vostrel::agent {

struct Figures {
  int64_t connections = 0;
  int64_t requests = 0;
  int64_t sentBytes = 0;
  int64_t receivedBytes = 0;
  int64_t errors = 0;
  int64_t aborted = 0;
  int64_t status3xx = 0;
  int64_t status4xx = 0;
  int64_t status5xx = 0;
  double responseTime = 0;  // seconds, summed over answered requests (class below 4)
  int64_t answered = 0;     // the requests that responseTime covers
  int64_t open = 0;         // level: open connections
  int64_t pending = 0;      // level: requests not yet answered
};

// Per-second rates between two samples, and the ratios over that span.
struct Rates {
  double span = 0;  // seconds between the samples; 0: no rate yet
  double requests = 0;
  double connections = 0;
  double sentBytes = 0;
  double receivedBytes = 0;
  double errors = 0;
  double aborted = 0;
  std::optional<double> errorRatio;        // errors per request
  std::optional<double> meanResponseTime;  // seconds per answered request
};

// The levels a figure exists at, as a mask.
enum Level : unsigned { kServer = 1, kSite = 2, kCategory = 4 };
inline constexpr unsigned kUpper = kServer | kSite;
inline constexpr unsigned kEvery = kServer | kSite | kCategory;

// A counter only grows and sits under "totals"; a gauge is a level, beside
// "totals" in the JSON.
enum class Kind { kCounter, kGauge };

// A column of `vostrel show`: its place from the left (0: not shown), head
// and width; byte counts are written in binary units.
struct Column {
  int position = 0;
  const char* head = nullptr;
  int width = 0;
  bool bytes = false;
};

struct FigureInfo {
  const char* key;  // JSON key
  // The member: a whole number, or (response time) seconds.
  int64_t Figures::*whole = nullptr;
  double Figures::*seconds = nullptr;
  Kind kind = Kind::kCounter;
  unsigned levels = kEvery;  // where the JSON, the terminal and the totals have it
  // Where a bucket counts it: the field of the server's and sites' counter
  // blocks, of the category blocks. A figure that the counter blocks lack is,
  // for a site and the server, the sum of their categories.
  int32_t CounterBlock::*counterField = nullptr;
  int32_t CategoryBlock::*categoryField = nullptr;
  double (*categorySeconds)(const CategoryBlock&) = nullptr;  // by name, records.h says why
  double Rates::*rate = nullptr;   // "<key>_per_second", at the same levels
  unsigned historyLevels = 0;      // history points (server, site) with the figure
  unsigned historyRateLevels = 0;  // ... and with its rate
  const char* metric = nullptr;    // vostrel_<level>_<metric>
  const char* help = nullptr;
  unsigned metricLevels = kEvery;
  Column column{};
  Column rateColumn{};
};

// In the order of the Prometheus families.
inline constexpr FigureInfo kFigureTable[] = {
    {.key = "connections",
     .whole = &Figures::connections,
     .levels = kUpper,
     .counterField = &CounterBlock::connections,
     .rate = &Rates::connections,
     .historyRateLevels = kServer,
     .metric = "connections_total",
     .help = "Connections accepted (server) or whose first request matched the site (site).",
     .metricLevels = kUpper},
    {.key = "requests",
     .whole = &Figures::requests,
     .counterField = &CounterBlock::requests,
     .categoryField = &CategoryBlock::requests,
     .rate = &Rates::requests,
     .historyLevels = kUpper,
     .historyRateLevels = kUpper,
     .metric = "requests_total",
     .help = "Requests whose header was read.",
     .column = {1, "REQUESTS", 10},
     .rateColumn = {2, "REQ/S", 8}},
    {.key = "sent_bytes",
     .whole = &Figures::sentBytes,
     .counterField = &CounterBlock::bytesSent,
     .categoryField = &CategoryBlock::bytesSent,
     .rate = &Rates::sentBytes,
     .historyLevels = kUpper,
     .historyRateLevels = kUpper,
     .metric = "sent_bytes_total",
     .help = "Response bytes written.",
     .column = {4, "OUT", 10, true}},
    {.key = "received_bytes",
     .whole = &Figures::receivedBytes,
     .levels = kUpper,
     .counterField = &CounterBlock::bytesReceived,
     .rate = &Rates::receivedBytes,
     .historyLevels = kUpper,
     .historyRateLevels = kUpper,
     .metric = "received_bytes_total",
     .help = "Request bytes read.",
     .metricLevels = kUpper,
     .column = {3, "IN", 10, true}},
    {.key = "errors",
     .whole = &Figures::errors,
     .counterField = &CounterBlock::errors,
     .categoryField = &CategoryBlock::errors,
     .rate = &Rates::errors,
     .historyLevels = kUpper,
     .historyRateLevels = kUpper,
     .metric = "errors_total",
     .help = "Responses with status class 4 or 5.",
     .column = {8, "ERR", 6}},
    {.key = "aborted",
     .whole = &Figures::aborted,
     .counterField = &CounterBlock::aborted,
     .categoryField = &CategoryBlock::aborted,
     .rate = &Rates::aborted,
     .metric = "aborted_total",
     .help = "Connections closed before any response byte was written.",
     .column = {9, "ABORT", 6}},
    {.key = "status_3xx",
     .whole = &Figures::status3xx,
     .levels = kUpper,
     .counterField = &CounterBlock::status3xx,
     .metric = "responses_3xx_total",
     .help = "Responses with status class 3.",
     .metricLevels = kUpper,
     .column = {5, "3XX", 6}},
    {.key = "status_4xx",
     .whole = &Figures::status4xx,
     .levels = kUpper,
     .counterField = &CounterBlock::status4xx,
     .metric = "responses_4xx_total",
     .help = "Responses with status class 4.",
     .metricLevels = kUpper,
     .column = {6, "4XX", 6}},
    {.key = "status_5xx",
     .whole = &Figures::status5xx,
     .levels = kUpper,
     .counterField = &CounterBlock::status5xx,
     .metric = "responses_5xx_total",
     .help = "Responses with status class 5.",
     .metricLevels = kUpper,
     .column = {7, "5XX", 6}},
    {.key = "response_time_seconds",
     .seconds = &Figures::responseTime,
     .categorySeconds = &secondsOf,
     .metric = "response_time_seconds_total",
     .help = "Summed response time of answered requests with status class below 4 (categories; "
             "sites and servers sum their categories)."},
    // Derived by the totals from the categories' counts and levels.
    {.key = "answered_requests",
     .whole = &Figures::answered,
     .metric = "answered_requests_total",
     .help = "Requests that the response time covers: requests less errors, aborted and pending."},
    {.key = "open_connections",
     .whole = &Figures::open,
     .kind = Kind::kGauge,
     .levels = kUpper,
     .counterField = &CounterBlock::activeConnections,
     .historyLevels = kUpper,
     .metric = "open_connections",
     .help = "Connections open at the last flush.",
     .metricLevels = kUpper,
     .column = {10, "OPEN", 6}},
    // Exported for categories only, so that summing the series counts none twice.
    {.key = "pending_requests",
     .whole = &Figures::pending,
     .kind = Kind::kGauge,
     .categoryField = &CategoryBlock::pending,
     .historyLevels = kUpper,
     .metric = "pending_requests",
     .help = "Requests of the category not yet answered at the last flush.",
     .metricLevels = kCategory,
     .column = {11, "PEND", 6}},
};

// A figure's value as a number.
inline double valueOf(const FigureInfo& figure, const Figures& figures) {
  return figure.whole ? static_cast<double>(figures.*figure.whole) : figures.*figure.seconds;
}

// Adds one figure of `from` into `to`.
inline void addFigure(const FigureInfo& figure, Figures& to, const Figures& from) {
  if (figure.whole) {
    to.*figure.whole += from.*figure.whole;
  } else {
    to.*figure.seconds += from.*figure.seconds;
  }
}

}  // namespace vostrel::agent
