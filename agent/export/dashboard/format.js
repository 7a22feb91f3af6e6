// format.js -- how the dashboard writes the agent's figures: counts, rates,
// byte sizes, durations and ratios. A missing figure (null: the agent has no
// value for it yet) is written as a dash. Pure functions, shared with the tests.

export const MISSING = "\u2014";

function missing(value) {
  return value === null || value === undefined || Number.isNaN(value);
}

// Digits grouped by commas, whatever the browser's locale, so that every
// viewer reads the same text.
function grouped(integerText) {
  return integerText.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function formatCount(value) {
  if (missing(value)) return MISSING;
  const sign = value < 0 ? "-" : "";
  return sign + grouped(String(Math.round(Math.abs(value))));
}

// Three significant digits at most, without trailing zeros: 0.5, 12.3, 1,234.
export function formatNumber(value) {
  if (missing(value)) return MISSING;
  const magnitude = Math.abs(value);
  if (magnitude >= 100) return formatCount(value);
  if (magnitude === 0) return "0";
  const decimals = magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : magnitude >= 0.01 ? 3 : 4;
  return String(Number(value.toFixed(decimals)));
}

export function formatRate(perSecond) {
  return missing(perSecond) ? MISSING : `${formatNumber(perSecond)}/s`;
}

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(bytes) {
  if (missing(bytes)) return MISSING;
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? formatCount(value) : formatNumber(value)} ${BYTE_UNITS[unit]}`;
}

export function formatByteRate(bytesPerSecond) {
  return missing(bytesPerSecond) ? MISSING : `${formatBytes(bytesPerSecond)}/s`;
}

export function formatDuration(seconds) {
  if (missing(seconds)) return MISSING;
  const magnitude = Math.abs(seconds);
  if (magnitude === 0) return "0 ms";
  if (magnitude < 0.001) return `${formatNumber(seconds * 1e6)} \u00b5s`;
  if (magnitude < 1) return `${formatNumber(seconds * 1e3)} ms`;
  return `${formatNumber(seconds)} s`;
}

export function formatRatio(ratio) {
  return missing(ratio) ? MISSING : `${formatNumber(ratio * 100)} %`;
}

// Wall-clock time of a timestamp (seconds since the epoch) as HH:MM:SS, UTC
// unless `local` is set.
export function formatClock(epochSeconds, local = false) {
  if (missing(epochSeconds) || epochSeconds <= 0) return MISSING;
  const date = new Date(epochSeconds * 1000);
  const parts = local
    ? [date.getHours(), date.getMinutes(), date.getSeconds()]
    : [date.getUTCHours(), date.getUTCMinutes(), date.getUTCSeconds()];
  return parts.map((part) => String(part).padStart(2, "0")).join(":");
}
