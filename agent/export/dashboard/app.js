// app.js -- the dashboard page: polls the agent's JSON API and draws every
// measured server, its sites and their categories, with charts of the last
// minutes. It shows the agent's figures as they are; it computes none.

import { chartSvg } from "./chart.js";
import { CHARTS, FIGURES, figureValue } from "./figures.js";
import { MISSING, formatClock, formatNumber } from "./format.js";

const POLL_MS = 2000;
const MIN_SPAN_SECONDS = 60;

// "Last minute", "Last 15 minutes".
function lastText(minutes) {
  return minutes === 1 ? "Last minute" : `Last ${minutes} minutes`;
}

const state = {
  stats: null,
  history: null,
  problem: null,
  selected: new Map(), // server -> site whose charts are shown
  withdrawn: new Map(), // server -> { server, at }: gone from the agent since the page opened
};

function el(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "text") node.textContent = value;
    else if (name === "onclick") node.addEventListener("click", value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function valueAttribute(value) {
  return value === null ? "" : String(value);
}

// A server's figure cards: rates and levels big, the totals in a line below.
function cards(object) {
  const card = (f, className) => {
    const value = figureValue(object, f.path);
    return el(
      "div",
      { class: className, "data-figure": f.key, "data-value": valueAttribute(value) },
      [
        el("span", { class: "label", text: f.label }),
        el("span", { class: "value", text: f.format(value) }),
      ],
    );
  };
  return [
    el(
      "div",
      { class: "cards" },
      FIGURES.filter((f) => f.group !== "total").map((f) => card(f, "card")),
    ),
    el("div", { class: "totals" }, [
      el("span", { class: "label", text: "Totals" }),
      ...FIGURES.filter((f) => f.group === "total").map((f) => card(f, "total")),
    ]),
  ];
}

// Rates, ratios and means span the agent's rate window.
function groupTitle(group) {
  if (group === "rate") return `last ${formatNumber(state.stats?.rate_window_seconds ?? 0)} s`;
  return group === "level" ? "now" : "totals";
}

// The first column of a group gets a rule on its left.
function groupClass(figures, i) {
  return i === 0 || figures[i - 1].group !== figures[i].group ? "group-start" : null;
}

function figureCells(object, figures) {
  return figures.map((f, i) => {
    const value = figureValue(object, f.path);
    return el("td", {
      class: groupClass(figures, i),
      "data-figure": f.key,
      "data-value": valueAttribute(value),
      text: f.format(value),
    });
  });
}

// Two header rows: the groups (rates, levels, totals), then the figures.
function tableHead(first, figures) {
  const groups = [];
  for (const f of figures) {
    if (groups.length && groups[groups.length - 1].group === f.group)
      groups[groups.length - 1].span += 1;
    else groups.push({ group: f.group, span: 1 });
  }
  return el("thead", {}, [
    el("tr", { class: "groups" }, [
      el("th", {}),
      ...groups.map((g) =>
        el("th", {
          scope: "colgroup",
          colspan: g.span,
          class: "group-start",
          text: groupTitle(g.group),
        }),
      ),
    ]),
    el("tr", {}, [
      el("th", { scope: "col", text: first }),
      ...figures.map((f, i) =>
        el("th", { scope: "col", class: groupClass(figures, i), title: f.label, text: f.short }),
      ),
    ]),
  ]);
}

const SITE_FIGURES = FIGURES;
const CATEGORY_FIGURES = FIGURES.filter((f) => f.category);

function toggleSite(server, site) {
  if (state.selected.get(server) === site) state.selected.delete(server);
  else state.selected.set(server, site);
  render();
}

function sitesTable(server) {
  const selected = state.selected.get(server.server);
  const rows = server.sites.map((site) => {
    const choose = () => toggleSite(server.server, site.site);
    const row = el(
      "tr",
      {
        class: site.site === selected ? "site selected" : "site",
        "data-site": site.site,
        tabindex: 0,
        "aria-pressed": site.site === selected ? "true" : "false",
        title: "Show this site in the charts",
        onclick: choose,
      },
      [el("th", { scope: "row", text: site.site }), ...figureCells(site, SITE_FIGURES)],
    );
    row.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        choose();
      }
    });
    return row;
  });
  // What the server counted and no site did, so that the rows add up to the server; the
  // agent leaves out (null) what it has no share of.
  if (server.no_site)
    rows.push(
      el("tr", { class: "no-site", title: "Requests that matched no configured site" }, [
        el("th", { scope: "row", text: "no site" }),
        ...figureCells(server.no_site, SITE_FIGURES),
      ]),
    );
  const table = el("div", { class: "table-wrap" }, [
    el("table", { class: "sites" }, [tableHead("Site", SITE_FIGURES), el("tbody", {}, rows)]),
  ]);
  if (server.sites.length) return table;
  const note = el("p", {
    class: "empty",
    text: "No site counted yet (no configuration published, or no request matched a site).",
  });
  return server.no_site ? el("div", {}, [note, table]) : note;
}

function categoriesTables(server) {
  return server.sites.map((site) => {
    const rows = site.categories.map((category) =>
      el("tr", { class: "category", "data-category": category.category }, [
        el("th", { scope: "row", text: category.category }),
        ...figureCells(category, CATEGORY_FIGURES),
      ]),
    );
    const body = rows.length
      ? el("div", { class: "table-wrap" }, [
          el("table", { class: "categories" }, [
            tableHead("Category", CATEGORY_FIGURES),
            el("tbody", {}, rows),
          ]),
        ])
      : el("p", { class: "empty", text: "No categories." });
    return el("section", { class: "site-categories", "data-site": site.site }, [
      el("h4", { text: `Categories of ${site.site}` }),
      body,
    ]);
  });
}

function seriesPoints(points, line) {
  // The first sample of a series has no predecessor, hence no rate.
  const from = line.rate ? 1 : 0;
  return points.slice(from).map((p) => [p.t, p[line.key] ?? null]);
}

function charts(server) {
  const history = state.history;
  const own = history?.servers?.find((h) => h.server === server.server);
  const site = state.selected.get(server.server);
  let points = own?.points ?? [];
  if (site !== undefined) points = own?.sites?.find((s) => s.site === site)?.points ?? [];
  // The agent's window, or less while its history is younger: a new server's
  // first minutes then fill the width instead of a sliver at its right end.
  const end = history?.generated_at ?? 0;
  const window = history?.window_seconds ?? 900;
  const oldest = own?.points?.[0]?.t ?? end;
  const start = end - Math.min(window, Math.max(MIN_SPAN_SECONDS, end - oldest));
  const minutes = Math.round((end - start) / 60);

  const figures = CHARTS.map((chart) => {
    const lines = chart.lines.map((line, i) => ({
      ...line,
      className: `line-${i}`,
      points: seriesPoints(points, line),
    }));
    const { svg, yMax } = chartSvg(lines, start, end);
    const legend = lines.map((line) => {
      const last = line.points.length ? line.points[line.points.length - 1][1] : null;
      return el(
        "span",
        {
          class: `key ${line.className}`,
          "data-line": line.key,
          "data-last": valueAttribute(last),
        },
        [
          el("span", { class: "swatch" }),
          `${line.label} ${last === null ? MISSING : line.format(last)}`,
        ],
      );
    });
    const plot = el("div", { class: "plot-area" });
    plot.innerHTML = svg; // built from numbers only (chart.js)
    return el("figure", { class: "chart", "data-chart": chart.name }, [
      el("figcaption", {}, [
        el("span", { class: "chart-title", text: chart.title }),
        el("span", { class: "legend" }, legend),
      ]),
      el("div", { class: "axis-top", text: chart.lines[0].format(yMax) }),
      plot,
      el("div", { class: "axis-bottom" }, [
        el("span", { text: `\u2212${minutes} min` }),
        el("span", { text: "now" }),
      ]),
    ]);
  });

  const scope = site === undefined ? "server" : `site:${site}`;
  const heading = el("div", { class: "charts-head" }, [
    el("h3", {
      text:
        site === undefined
          ? `${lastText(minutes)}, whole server`
          : `${lastText(minutes)}, site ${site}`,
    }),
    site === undefined
      ? null
      : el("button", {
          type: "button",
          class: "clear",
          text: "Whole server",
          onclick: () => toggleSite(server.server, site),
        }),
  ]);
  return [heading, el("div", { class: "charts", "data-scope": scope }, figures)];
}

function endpointsText(server) {
  const list = (server.endpoints ?? []).map((e) =>
    e.port >= 0 ? `${e.address}:${e.port}` : `${e.address} (SSL)`,
  );
  return list.length ? list.join(", ") : "no endpoints listed";
}

function serverSection(server, withdrawnAt) {
  const status = withdrawnAt !== undefined ? "withdrawn" : server.state;
  const note =
    status === "withdrawn"
      ? `Withdrawn: the agent stopped reporting this server at ${formatClock(withdrawnAt, true)}; last figures shown.`
      : status === "stopped"
        ? "Stopped: no server process is attached to its segment any more; final totals shown."
        : null;
  const head = el("header", { class: "server-head" }, [
    el("h2", {}, [
      // The stable name (the same across restarts and in /metrics); the pid is in the line below.
      el("span", { class: "server-name", text: server.server }),
      el("span", { class: `badge ${status}`, "data-state": status, text: status }),
    ]),
    el("p", {
      class: "meta",
      text: `pid ${server.pid} \u00b7 ${server.family || "unknown family"} \u00b7 ${endpointsText(server)} \u00b7 ${server.buckets} bucket${server.buckets === 1 ? "" : "s"} \u00b7 configuration ${server.config_version}`,
    }),
  ]);
  const children = [head, note ? el("p", { class: "note", text: note }) : null, ...cards(server)];
  if (status !== "withdrawn") children.push(...charts(server));
  children.push(el("h3", { text: "Sites" }), sitesTable(server), ...categoriesTables(server));
  return el(
    "section",
    { class: `server ${status}`, "data-server": server.server, "data-state": status },
    children,
  );
}

function render() {
  const stats = state.stats;
  const status = document.getElementById("status");
  const main = document.getElementById("servers");
  const problem = document.getElementById("problem");
  problem.hidden = !state.problem;
  problem.textContent = state.problem ?? "";
  if (!stats) return;
  status.textContent = `updated ${formatClock(stats.generated_at, true)} \u00b7 every ${stats.interval_seconds} s \u00b7 rates over ${stats.rate_window_seconds} s`;
  const sections = stats.servers.map((server) => serverSection(server));
  for (const { server, at } of state.withdrawn.values()) sections.push(serverSection(server, at));
  if (!sections.length)
    sections.push(el("p", { class: "empty", text: "No measured server on this host yet." }));
  // Redrawing replaces the rows: keep the keyboard on the site row it was on.
  const focused = document.activeElement?.closest?.("tr.site");
  const focusKey = focused && [
    focused.closest("section.server")?.dataset.server,
    focused.dataset.site,
  ];
  main.replaceChildren(...sections);
  if (focusKey) {
    const rows = main.querySelectorAll(`section.server[data-server="${focusKey[0]}"] tr.site`);
    [...rows].find((row) => row.dataset.site === focusKey[1])?.focus();
  }
  document.title = `vostrel \u00b7 ${stats.servers.length} server${stats.servers.length === 1 ? "" : "s"}`;
  document.body.dataset.generatedAt = String(stats.generated_at);
  if (state.history) document.body.dataset.historyAt = String(state.history.generated_at);
}

// Servers that were listed and are gone have been withdrawn.
function noteWithdrawals(previous, next) {
  if (!previous) return;
  const present = new Set(next.servers.map((s) => s.server));
  for (const server of previous.servers) {
    if (!present.has(server.server))
      state.withdrawn.set(server.server, { server, at: next.generated_at });
  }
  for (const server of present) state.withdrawn.delete(server);
}

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

async function poll() {
  try {
    const [stats, history] = await Promise.all([
      getJson("/api/v1/stats"),
      getJson("/api/v1/history"),
    ]);
    noteWithdrawals(state.stats, stats);
    state.stats = stats;
    state.history = history;
    state.problem = null;
  } catch (error) {
    state.problem = `The agent does not answer (${error.message}); showing the last figures received.`;
  }
  render();
  setTimeout(poll, POLL_MS);
}

poll();
