// figures_test.mjs -- the dashboard's figure and chart tables against what
// the agent answers: every figure at the levels the table gives it, every
// chart line in the history points, and nothing at a level that lacks it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

const dir = process.env.VOSTREL_DASHBOARD_DIR;
const { CHARTS, FIGURES, figureValue } = await import(`${dir}/figures.js`);

// One server, site and category with every figure set (tests/agent/stats_sample.cc).
const sample = JSON.parse(execFileSync(process.env.VOSTREL_STATS_SAMPLE, { encoding: "utf8" }));
const server = sample.stats.servers[0];
const site = server.sites[0];
const category = site.categories[0];

test("every figure is in the stats of the levels it is shown at", () => {
  for (const figure of FIGURES) {
    for (const [level, object] of [
      ["server", server],
      ["site", site],
    ]) {
      assert.equal(typeof figureValue(object, figure.path), "number", `${figure.key} of a ${level}`);
    }
    const inCategory = figureValue(category, figure.path);
    if (figure.category) {
      assert.equal(typeof inCategory, "number", `${figure.key} of a category`);
    } else {
      assert.equal(inCategory, null, `${figure.key}: categories have none, the table says`);
    }
  }
});

test("figure keys name one figure each", () => {
  const keys = FIGURES.map((f) => f.key);
  assert.deepEqual(keys, [...new Set(keys)]);
});

test("every chart line is in the history points of servers and sites", () => {
  const history = sample.history.servers[0];
  const points = [
    ["server", history.points.at(-1)],
    ["site", history.sites[0].points.at(-1)],
  ];
  for (const chart of CHARTS) {
    for (const line of chart.lines) {
      for (const [level, point] of points) {
        assert.equal(typeof point[line.key], "number", `${chart.name}: ${line.key} of a ${level}`);
      }
    }
  }
});
