// chart.js -- the dashboard's small time-series charts as plain SVG: one
// plot area, the value axis from 0 to a round ceiling, lines broken where the
// agent has no value. Labels are the page's HTML around the SVG, so the SVG
// can stretch to any width. Pure functions, shared with the tests.

const WIDTH = 300;
const HEIGHT = 100;

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `value`;
// 1 for nothing to show.
export function niceCeiling(value) {
  if (!(value > 0) || !Number.isFinite(value)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const multiple of [1, 2, 2.5, 5, 10]) {
    if (multiple * power >= value * (1 - 1e-12)) return multiple * power;
  }
  return 10 * power;
}

function isValue(v) {
  return typeof v === "number" && Number.isFinite(v);
}

// SVG path data for points [t, v] (v null: a gap) in [xMin, xMax] x [0, yMax].
// Each run of values becomes one sub-path; a lone value a dot.
export function linePath(points, xMin, xMax, yMax) {
  const span = xMax - xMin;
  if (!(span > 0) || !(yMax > 0)) return "";
  const x = (t) => (((t - xMin) / span) * WIDTH).toFixed(2);
  const y = (v) => (HEIGHT - (Math.min(Math.max(v, 0), yMax) / yMax) * HEIGHT).toFixed(2);
  const runs = [];
  let run = [];
  for (const [t, v] of points) {
    if (!isValue(t) || t < xMin || t > xMax) continue;
    if (!isValue(v)) {
      if (run.length) runs.push(run);
      run = [];
      continue;
    }
    run.push(`${x(t)} ${y(v)}`);
  }
  if (run.length) runs.push(run);
  return runs.map((r) => (r.length === 1 ? `M${r[0]}h0.01` : `M${r.join("L")}`)).join("");
}

// One chart. `lines`: [{ className, points: [[t, v], ...] }]. Answers the
// SVG text and the value at the top of the axis.
export function chartSvg(lines, xMin, xMax) {
  let highest = 0;
  for (const line of lines) {
    for (const [t, v] of line.points) {
      if (isValue(v) && isValue(t) && t >= xMin && t <= xMax) highest = Math.max(highest, v);
    }
  }
  const yMax = niceCeiling(highest);
  const grid = [0.25, 0.5, 0.75]
    .map((f) => `<line class="grid" x1="0" x2="${WIDTH}" y1="${HEIGHT * f}" y2="${HEIGHT * f}"/>`)
    .join("");
  const paths = lines
    .map((line) => {
      const d = linePath(line.points, xMin, xMax, yMax);
      return d ? `<path class="line ${line.className}" d="${d}"/>` : "";
    })
    .join("");
  const svg =
    `<svg viewBox="0 0 ${WIDTH} ${HEIGHT}" preserveAspectRatio="none" role="img">` +
    `<rect class="plot" x="0" y="0" width="${WIDTH}" height="${HEIGHT}"/>${grid}${paths}</svg>`;
  return { svg, yMax };
}
