// figure_table.h -- the figures the agent keeps for a server, a site and a
// category, and the one table that names each of them for every output.
//
// Totals and history iterate the table to add, take and rate the figures;
// the JSON, the Prometheus text and the terminal table iterate it to render
// them. A new counter of the segment becomes visible everywhere by a member
// of Figures and one entry here. Derived values (ratios, means) are not
// figures: each renderer computes them from the figures.
//
// Prometheus: entries that share a `metric` at a level form one family; an
// entry with a `code` adds the series of that status class to it (label
// code="..."). An entry with a `legacyMetric` was exported under that name
// before; with legacy_metrics both names are exported.
#pragma once

#include <cstdint>
#include <optional>

#include "common/layout/extension.h"
#include "common/layout/histogram.h"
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
  // From the extension segment (extension.h), zero without one: the status classes the
  // result records lack, the requests in flight and the response times.
  int64_t status1xx = 0;
  int64_t status2xx = 0;
  int64_t statusOther = 0;
  int64_t inFlight = 0;  // level
  Histogram duration{};
  // Requests by protocol: HTTP/2 streams from the extension segment, HTTP/1.x the other
  // requests (derived: requests less HTTP/2 ones, never summed or kept of its own).
  int64_t http2Requests = 0;
  int64_t http1Requests = 0;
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
  // Response-time quantiles of the responses between the samples (quantile.h).
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> p99;
};

// The levels a figure exists at, as a mask.
enum Level : unsigned { kServer = 1, kSite = 2, kCategory = 4 };
inline constexpr unsigned kUpper = kServer | kSite;
inline constexpr unsigned kEvery = kServer | kSite | kCategory;

// A counter only grows and sits under "totals"; a gauge is a level, beside
// "totals" in the JSON; a histogram only grows, exported as _bucket{le},
// _sum and _count.
enum class Kind { kCounter, kGauge, kHistogram };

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
  Histogram Figures::*histogram = nullptr;  // Kind::kHistogram
  Kind kind = Kind::kCounter;
  unsigned levels = kEvery;  // where the JSON, the terminal and the totals have it
  // Where a bucket counts it: the field of the server's and sites' counter
  // blocks, of the category blocks. A figure that the counter blocks lack is,
  // for a site and the server, the sum of their categories.
  int32_t CounterBlock::*counterField = nullptr;
  int32_t CategoryBlock::*categoryField = nullptr;
  double (*categorySeconds)(const CategoryBlock&) = nullptr;  // by name, records.h says why
  // Where an extension bucket counts it: a status class (statusIndexOf; for 3xx..5xx at the
  // category level only, the records count them above), or the in-flight level. A histogram
  // entry is the extension's duration. These are never summed from the categories.
  int extensionStatus = -1;
  bool extensionInFlight = false;
  bool extensionHttp2 = false;         // the extension's HTTP/2 requests
  bool requestsLessHttp2 = false;      // derived: requests less the HTTP/2 ones (HTTP/1.x)
  double Rates::*rate = nullptr;       // "<key>_per_second", at the same levels
  unsigned historyLevels = 0;          // history points (server, site) with the figure
  unsigned historyRateLevels = 0;      // ... and with its rate
  const char* metric = nullptr;        // vostrel_<level>_<metric>
  const char* help = nullptr;          // of the family: the first entry of a family gives it
  const char* code = nullptr;          // status class: a series code="<code>" of the family
  const char* protocol = nullptr;      // a series protocol="<protocol>" of the family
  const char* legacyMetric = nullptr;  // vostrel_<level>_<legacyMetric> before (legacy_metrics)
  unsigned metricLevels = kEvery;
  unsigned legacyLevels = kEvery;  // where the legacy name existed
  Column column{};
  Column rateColumn{};
};

inline constexpr const char* kResponsesHelp =
    "Responses whose status line was written, by status class (1xx, 2xx and other, and every "
    "class of a category, from the extension segment; 3xx to 5xx of a server and a site from "
    "the result records).";

// In the order of the Prometheus families; the entries the extension segment added come last,
// so that a family's series keep their older order.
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
     .counterField = &CounterBlock::status3xx,
     .extensionStatus = 2,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "3xx",
     .legacyMetric = "responses_3xx_total",
     .legacyLevels = kUpper,
     .column = {5, "3XX", 6}},
    {.key = "status_4xx",
     .whole = &Figures::status4xx,
     .counterField = &CounterBlock::status4xx,
     .extensionStatus = 3,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "4xx",
     .legacyMetric = "responses_4xx_total",
     .legacyLevels = kUpper,
     .column = {6, "4XX", 6}},
    {.key = "status_5xx",
     .whole = &Figures::status5xx,
     .counterField = &CounterBlock::status5xx,
     .extensionStatus = 4,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "5xx",
     .legacyMetric = "responses_5xx_total",
     .legacyLevels = kUpper,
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
     .metric = "requests_in_flight",
     .help = "Requests read and not yet answered at the last flush.",
     .legacyMetric = "pending_requests",
     .metricLevels = kCategory,
     .column = {11, "PEND", 6}},
    {.key = "status_1xx",
     .whole = &Figures::status1xx,
     .extensionStatus = 0,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "1xx"},
    {.key = "status_2xx",
     .whole = &Figures::status2xx,
     .extensionStatus = 1,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "2xx"},
    {.key = "status_other",
     .whole = &Figures::statusOther,
     .extensionStatus = kOtherStatus,
     .metric = "responses_total",
     .help = kResponsesHelp,
     .code = "other"},
    // The category's own level is pending_requests, exported under this name above.
    {.key = "in_flight_requests",
     .whole = &Figures::inFlight,
     .kind = Kind::kGauge,
     .extensionInFlight = true,
     .metric = "requests_in_flight",
     .help = "Requests read and not yet answered at the last flush (from the extension segment).",
     .metricLevels = kUpper},
    {.key = "request_duration_seconds",
     .histogram = &Figures::duration,
     .kind = Kind::kHistogram,
     .metric = "request_duration_seconds",
     .help = "Time from a request's start (its head read) to its response's start (status line "
             "written), of every response with a site (from the extension segment)."},
    // -- requests by protocol (the extension's HTTP/2 count; HTTP/1.x is the rest)
    {.key = "http1_requests",
     .whole = &Figures::http1Requests,
     .requestsLessHttp2 = true,
     .metric = "requests_by_protocol_total",
     .help = "Requests whose header was read, by protocol: HTTP/2 streams (from the extension "
             "segment) and HTTP/1.x, the other requests.",
     .protocol = "HTTP/1.x"},
    {.key = "http2_requests",
     .whole = &Figures::http2Requests,
     .extensionHttp2 = true,
     .metric = "requests_by_protocol_total",
     .help = "Requests whose header was read, by protocol: HTTP/2 streams (from the extension "
             "segment) and HTTP/1.x, the other requests.",
     .protocol = "HTTP/2",
     .column = {12, "HTTP/2", 8}},
};

// Filled from the extension segment, never summed from the categories.
constexpr bool fromExtension(const FigureInfo& figure) {
  return (figure.extensionStatus >= 0 && !figure.counterField) || figure.extensionInFlight ||
         figure.histogram || figure.extensionHttp2;
}

// Computed from other figures where they are final (ServerTotals::figures), never added up.
constexpr bool derivedFigure(const FigureInfo& figure) { return figure.requestsLessHttp2; }

// Whether a server's figure holds apart what no site counted: its own blocks count it (each
// request and each connection counts at one site at most, and only there) or it derives from
// those. A figure the server sums from its sites' categories (response times, pending
// requests) has no share without a site.
constexpr bool countedWithoutSite(const FigureInfo& figure) {
  return figure.counterField || fromExtension(figure) || derivedFigure(figure);
}

// The derived figures of one level, from its final figures.
inline void deriveFigures(Figures& figures) {
  figures.http1Requests =
      figures.requests > figures.http2Requests ? figures.requests - figures.http2Requests : 0;
}

// The mean response time of a level's figures (or of a span's differences): a server's and a
// site's over every response the extension segment timed, from its histogram's sum and count;
// a category's over the answered requests its own summed time covers, as is every level's
// without an extension segment. Nothing: no response to average.
inline std::optional<double> meanResponseTime(const Histogram& timed, double summed,
                                              int64_t answered, Level level) {
  if (level != kCategory && timed.count > 0) return timed.sum / static_cast<double>(timed.count);
  if (answered > 0) return summed / static_cast<double>(answered);
  return std::nullopt;
}

inline std::optional<double> meanResponseTime(const Figures& f, Level level) {
  return meanResponseTime(f.duration, f.responseTime, f.answered, level);
}

// A figure's value as a number (a histogram's: its count).
inline double valueOf(const FigureInfo& figure, const Figures& figures) {
  if (figure.histogram) return static_cast<double>((figures.*figure.histogram).count);
  return figure.whole ? static_cast<double>(figures.*figure.whole) : figures.*figure.seconds;
}

// Adds one figure of `from` into `to`.
inline void addFigure(const FigureInfo& figure, Figures& to, const Figures& from) {
  if (figure.histogram) {
    Histogram& into = to.*figure.histogram;
    const Histogram& add = from.*figure.histogram;
    for (std::size_t i = 0; i < into.counts.size(); ++i) into.counts[i] += add.counts[i];
    into.sum += add.sum;
    into.count += add.count;
  } else if (figure.whole) {
    to.*figure.whole += from.*figure.whole;
  } else {
    to.*figure.seconds += from.*figure.seconds;
  }
}

}  // namespace vostrel::agent
