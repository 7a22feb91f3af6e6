// format_test.mjs -- how the dashboard writes figures: each formatter over a
// table of values, the unit steps, and the dash for a figure the agent lacks.
import assert from "node:assert/strict";
import { test } from "node:test";

const dir = process.env.VOSTREL_DASHBOARD_DIR;
const f = await import(`${dir}/format.js`);

function check(format, cases) {
  for (const [value, text] of cases) {
    assert.equal(format(value), text, `${format.name}(${value})`);
  }
}

test("counts are whole and grouped by commas", () => {
  check(f.formatCount, [
    [0, "0"],
    [7, "7"],
    [999, "999"],
    [1000, "1,000"],
    [1234567, "1,234,567"],
    [-4500, "-4,500"],
    [2.6, "3"],
  ]);
});

test("numbers keep three significant digits and drop trailing zeros", () => {
  check(f.formatNumber, [
    [0, "0"],
    [0.5, "0.5"],
    [0.0123, "0.012"],
    [0.00042, "0.0004"],
    [1.005, "1"],
    [2.345, "2.35"],
    [12.34, "12.3"],
    [99.94, "99.9"],
    [100, "100"],
    [12345.6, "12,346"],
  ]);
});

test("byte sizes step by 1024 and keep bytes whole", () => {
  check(f.formatBytes, [
    [0, "0 B"],
    [1023, "1,023 B"],
    [1024, "1 KiB"],
    [1536, "1.5 KiB"],
    [10 * 1024 * 1024, "10 MiB"],
    [5 * 1024 ** 3, "5 GiB"],
    [3 * 1024 ** 6, "3,072 PiB"],
  ]);
  check(f.formatByteRate, [
    [2048, "2 KiB/s"],
    [12, "12 B/s"],
  ]);
});

test("durations move from microseconds to seconds", () => {
  check(f.formatDuration, [
    [0, "0 ms"],
    [0.00025, "250 \u00b5s"],
    [0.001, "1 ms"],
    [0.02, "20 ms"],
    [0.15, "150 ms"],
    [1.5, "1.5 s"],
    [125, "125 s"],
  ]);
});

test("rates and ratios", () => {
  check(f.formatRate, [
    [0, "0/s"],
    [12.5, "12.5/s"],
    [0.333333, "0.333/s"],
  ]);
  check(f.formatRatio, [
    [0, "0 %"],
    [0.2, "20 %"],
    [1 / 6, "16.7 %"],
    [1, "100 %"],
  ]);
});

test("a figure the agent does not have is a dash in every format", () => {
  const formats = [
    f.formatCount,
    f.formatNumber,
    f.formatRate,
    f.formatBytes,
    f.formatByteRate,
    f.formatDuration,
    f.formatRatio,
    f.formatClock,
  ];
  for (const format of formats) {
    for (const value of [null, undefined, NaN]) {
      assert.equal(format(value), f.MISSING, `${format.name}(${value})`);
    }
  }
});

test("clock times are HH:MM:SS", () => {
  check(f.formatClock, [
    [Date.UTC(2026, 11, 24, 3, 4, 5) / 1000, "03:04:05"],
    [Date.UTC(2026, 11, 24, 23, 59, 59.9) / 1000, "23:59:59"],
    [0, f.MISSING],
  ]);
});
