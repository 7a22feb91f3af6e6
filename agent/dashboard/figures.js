// figures.js -- which of the agent's figures the dashboard shows, where each
// lives in the /api/v1/stats JSON, and how it is written. One table for the
// server, site and category levels; a level that lacks a figure (categories
// count no received bytes and no open connections) shows a dash.

import {
  formatByteRate,
  formatBytes,
  formatCount,
  formatDuration,
  formatRate,
  formatRatio,
} from "./format.js";

// `path`: keys from a server, site or category object of /api/v1/stats.
// `lead`: shown as a big figure on the server and site cards.
export const FIGURES = [
  { key: "requests_per_second", label: "Requests", path: ["rates", "requests_per_second"], format: formatRate, lead: true },
  { key: "errors_per_second", label: "Errors (4xx+5xx)", path: ["rates", "errors_per_second"], format: formatRate, lead: true },
  { key: "error_ratio", label: "Error ratio", path: ["rates", "error_ratio"], format: formatRatio, lead: true },
  { key: "mean_response_time", label: "Mean response", path: ["rates", "mean_response_time_seconds"], format: formatDuration, lead: true },
  { key: "received_bytes_per_second", label: "Bytes in", path: ["rates", "received_bytes_per_second"], format: formatByteRate, lead: true },
  { key: "sent_bytes_per_second", label: "Bytes out", path: ["rates", "sent_bytes_per_second"], format: formatByteRate, lead: true },
  { key: "open_connections", label: "Open", path: ["open_connections"], format: formatCount, lead: true },
  { key: "pending_requests", label: "Pending", path: ["pending_requests"], format: formatCount, lead: true },
  { key: "requests", label: "Requests total", path: ["totals", "requests"], format: formatCount },
  { key: "errors", label: "Errors total", path: ["totals", "errors"], format: formatCount },
  { key: "status_4xx", label: "4xx", path: ["totals", "status_4xx"], format: formatCount },
  { key: "status_5xx", label: "5xx", path: ["totals", "status_5xx"], format: formatCount },
  { key: "received_bytes", label: "Received", path: ["totals", "received_bytes"], format: formatBytes },
  { key: "sent_bytes", label: "Sent", path: ["totals", "sent_bytes"], format: formatBytes },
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
