// chart_test.mjs -- the SVG charts: the axis ceiling, lines broken at gaps,
// points outside the window left out, and a chart with nothing to show.
import assert from "node:assert/strict";
import { test } from "node:test";

const dir = process.env.VOSTREL_DASHBOARD_DIR;
const { chartSvg, linePath, niceCeiling } = await import(`${dir}/chart.js`);

test("the axis ceiling is the next 1, 2, 2.5 or 5 times a power of ten", () => {
  const cases = [
    [0, 1],
    [-3, 1],
    [NaN, 1],
    [Infinity, 1],
    [0.3, 0.5],
    [1, 1],
    [1.2, 2],
    [2.1, 2.5],
    [3, 5],
    [7, 10],
    [10, 10],
    [11, 20],
    [240, 250],
    [251, 500],
    [0.013, 0.02],
    [123456, 200000],
  ];
  for (const [value, ceiling] of cases) {
    assert.ok(
      Math.abs(niceCeiling(value) - ceiling) < 1e-12 * ceiling,
      `niceCeiling(${value}) = ${niceCeiling(value)}, not ${ceiling}`,
    );
  }
});

// Coordinates of a path's commands, sub-path by sub-path.
function subPaths(d) {
  return d
    .split("M")
    .filter(Boolean)
    .map((part) =>
      part
        .replace(/h0\.01$/, "")
        .split("L")
        .map((xy) => xy.split(" ").map(Number)),
    );
}

test("a line maps time to x over the width and value to y from the bottom", () => {
  const d = linePath(
    [
      [100, 0],
      [150, 5],
      [200, 10],
    ],
    100,
    200,
    10,
  );
  assert.deepEqual(subPaths(d), [
    [
      [0, 100],
      [150, 50],
      [300, 0],
    ],
  ]);
});

test("a missing value breaks the line; a lone value is a dot", () => {
  const d = linePath(
    [
      [0, 1],
      [1, 2],
      [2, null],
      [3, 4],
      [4, undefined],
      [5, 2],
      [6, 3],
    ],
    0,
    6,
    4,
  );
  const parts = subPaths(d);
  assert.equal(parts.length, 3);
  assert.deepEqual(
    parts.map((p) => p.length),
    [2, 1, 2],
  );
  assert.match(d, /M150\.00 0\.00h0\.01/);
});

test("points outside the window are left out and values are kept within the axis", () => {
  const d = linePath(
    [
      [-10, 1],
      [0, -1],
      [5, 20],
      [20, 1],
    ],
    0,
    10,
    10,
  );
  assert.deepEqual(subPaths(d), [
    [
      [0, 100],
      [150, 0],
    ],
  ]);
});

test("no line without a time span or an axis", () => {
  assert.equal(linePath([[0, 1]], 5, 5, 10), "");
  assert.equal(linePath([[0, 1]], 0, 10, 0), "");
  assert.equal(linePath([], 0, 10, 10), "");
});

test("a chart scales all its lines to the highest value within the window", () => {
  const { svg, yMax } = chartSvg(
    [
      {
        className: "line-0",
        points: [
          [0, 3],
          [10, 7],
        ],
      },
      {
        className: "line-1",
        points: [
          [5, 12],
          [50, 999],
        ],
      },
    ],
    0,
    10,
  );
  assert.equal(yMax, 20);
  assert.equal((svg.match(/<path /g) ?? []).length, 2);
  assert.match(svg, /class="line line-1" d="M150\.00 40\.00h0\.01"/);
  assert.match(svg, /^<svg viewBox="0 0 300 100"/);
});

test("a chart with no values has an empty plot and a unit axis", () => {
  const { svg, yMax } = chartSvg(
    [
      {
        className: "line-0",
        points: [
          [1, null],
          [2, null],
        ],
      },
    ],
    0,
    10,
  );
  assert.equal(yMax, 1);
  assert.doesNotMatch(svg, /<path /);
  assert.match(svg, /<rect class="plot"/);
});
