// figures.js -- which of the agent's figures the dashboard shows, where each
// lives in the /api/v1/stats and /api/v1/history JSON, and how it is written.
// One table for the server, site and category levels, one for the charts.

import {
  formatByteRate,
  formatBytes,
  formatCount,
  formatDuration,
  formatRate,
  formatRatio,
} from "./format.js";

// `path`: keys from a server, site or category object of /api/v1/stats.
// `group`: "rate" (over the agent's rate window), "level" (now) or "total".
// `short`: the column head in the tables. `category`: categories have it too
// (they count no received bytes or open connections).
export const FIGURES = [
  {
    key: "requests_per_second",
    label: "Requests",
    short: "requests",
    group: "rate",
    path: ["rates", "requests_per_second"],
    format: formatRate,
    category: true,
  },
  {
    key: "errors_per_second",
    label: "Errors (4xx + 5xx)",
    short: "errors",
    group: "rate",
    path: ["rates", "errors_per_second"],
    format: formatRate,
    category: true,
  },
  {
    key: "error_ratio",
    label: "Error ratio",
    short: "error %",
    group: "rate",
    path: ["rates", "error_ratio"],
    format: formatRatio,
    category: true,
  },
  {
    key: "mean_response_time",
    label: "Mean response",
    short: "mean time",
    group: "rate",
    path: ["rates", "mean_response_time_seconds"],
    format: formatDuration,
    category: true,
  },
  // Quantiles of the responses of the rate window (the agent's extension segment).
  ...[
    ["p50", "Median response"],
    ["p95", "95th percentile"],
    ["p99", "99th percentile"],
  ].map(([q, label]) => ({
    key: `${q}_response_time`,
    label,
    short: q,
    group: "rate",
    path: ["rates", `${q}_seconds`],
    format: formatDuration,
    category: true,
  })),
  {
    key: "received_bytes_per_second",
    label: "Bytes in",
    short: "in",
    group: "rate",
    path: ["rates", "received_bytes_per_second"],
    format: formatByteRate,
    category: false,
  },
  {
    key: "sent_bytes_per_second",
    label: "Bytes out",
    short: "out",
    group: "rate",
    path: ["rates", "sent_bytes_per_second"],
    format: formatByteRate,
    category: true,
  },
  {
    key: "open_connections",
    label: "Open connections",
    short: "open",
    group: "level",
    path: ["open_connections"],
    format: formatCount,
    category: false,
  },
  {
    key: "in_flight_requests",
    label: "In flight",
    short: "in flight",
    group: "level",
    path: ["in_flight_requests"],
    format: formatCount,
    category: true,
  },
  {
    key: "pending_requests",
    label: "Pending requests",
    short: "pending",
    group: "level",
    path: ["pending_requests"],
    format: formatCount,
    category: true,
  },
  {
    key: "requests",
    label: "Requests",
    short: "requests",
    group: "total",
    path: ["totals", "requests"],
    format: formatCount,
    category: true,
  },
  // By protocol: how much of a site is HTTP/2.
  {
    key: "http1_requests",
    label: "HTTP/1.x requests",
    short: "HTTP/1.x",
    group: "total",
    path: ["totals", "http1_requests"],
    format: formatCount,
    category: true,
  },
  {
    key: "http2_requests",
    label: "HTTP/2 requests",
    short: "HTTP/2",
    group: "total",
    path: ["totals", "http2_requests"],
    format: formatCount,
    category: true,
  },
  {
    key: "errors",
    label: "Errors",
    short: "errors",
    group: "total",
    path: ["totals", "errors"],
    format: formatCount,
    category: true,
  },
  {
    key: "status_4xx",
    label: "4xx",
    short: "4xx",
    group: "total",
    path: ["totals", "status_4xx"],
    format: formatCount,
    category: true,
  },
  {
    key: "status_5xx",
    label: "5xx",
    short: "5xx",
    group: "total",
    path: ["totals", "status_5xx"],
    format: formatCount,
    category: true,
  },
  {
    key: "received_bytes",
    label: "Received",
    short: "in",
    group: "total",
    path: ["totals", "received_bytes"],
    format: formatBytes,
    category: false,
  },
  {
    key: "sent_bytes",
    label: "Sent",
    short: "out",
    group: "total",
    path: ["totals", "sent_bytes"],
    format: formatBytes,
    category: true,
  },
];

// The charts of the last minutes, one line per figure: `key` names it in a
// point of /api/v1/history (server and site points alike); `rate`: the
// first point of a series has none.
export const CHARTS = [
  {
    name: "requests",
    title: "Requests",
    lines: [{ key: "requests_per_second", label: "req/s", format: formatRate, rate: true }],
  },
  {
    name: "errors",
    title: "Errors (4xx + 5xx)",
    lines: [{ key: "errors_per_second", label: "err/s", format: formatRate, rate: true }],
  },
  {
    name: "response",
    title: "Mean response",
    lines: [
      { key: "mean_response_time_seconds", label: "mean", format: formatDuration, rate: true },
    ],
  },
  {
    name: "quantiles",
    title: "Response p50 / p95 / p99",
    lines: [
      { key: "p50_seconds", label: "p50", format: formatDuration, rate: true },
      { key: "p95_seconds", label: "p95", format: formatDuration, rate: true },
      { key: "p99_seconds", label: "p99", format: formatDuration, rate: true },
    ],
  },
  {
    name: "bytes",
    title: "Bytes in / out",
    lines: [
      { key: "received_bytes_per_second", label: "in", format: formatByteRate, rate: true },
      { key: "sent_bytes_per_second", label: "out", format: formatByteRate, rate: true },
    ],
  },
  {
    name: "levels",
    title: "Open / pending",
    lines: [
      { key: "open_connections", label: "open", format: formatCount },
      { key: "pending_requests", label: "pending", format: formatCount },
    ],
  },
];

// The figure at `path` in `object`, or null when that level has none.
export function figureValue(object, path) {
  let value = object;
  for (const key of path) {
    if (value === null || typeof value !== "object" || !(key in value)) return null;
    value = value[key];
  }
  return typeof value === "number" ? value : null;
}
