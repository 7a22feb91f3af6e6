// browser_test.mjs -- the dashboard in headless Chromium against a running
// agent: the project's test server under the shim answers known requests,
// three more processes play measured servers with known rounds of traffic
// (one keeps counting, one stops hard, one is withdrawn), and the page must show exactly
// the figures of /api/v1/stats, each server's state, charts filtered to a
// clicked site, a row for what matched no site, legends and tables laid out
// within their frames at every width, and a layout that fits a phone.
// Screenshots and the measured boxes go to the build tree's artifacts. Without
// a Chromium on the machine every test is skipped, saying so.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  CONFIG_YAML,
  ROUND,
  descriptorPath,
  freePort,
  removeLeftovers,
  request,
  segmentOf,
  start,
  startTestServer,
  stop,
  until,
} from "./traffic.mjs";

const env = process.env;
const artifacts = env.VOSTREL_ARTIFACTS;
const noBrowser =
  !env.VOSTREL_CHROMIUM || !fs.existsSync(env.VOSTREL_CHROMIUM)
    ? `no Chromium on this machine (${env.VOSTREL_CHROMIUM || "none found"})`
    : false;
if (noBrowser) console.log(`SKIP: ${noBrowser}`);
const require = createRequire(path.join(env.VOSTREL_NODE_MODULES, "..", "package.json"));
const { chromium } = noBrowser ? {} : require("playwright-core");
const f = await import(`${env.VOSTREL_DASHBOARD_DIR}/format.js`);

// Each figure the page shows, where /api/v1/stats has it, how it is written.
const EXPECTED = [
  ["requests_per_second", ["rates", "requests_per_second"], f.formatRate],
  ["errors_per_second", ["rates", "errors_per_second"], f.formatRate],
  ["error_ratio", ["rates", "error_ratio"], f.formatRatio],
  ["mean_response_time", ["rates", "mean_response_time_seconds"], f.formatDuration],
  ["p50_response_time", ["rates", "p50_seconds"], f.formatDuration],
  ["p95_response_time", ["rates", "p95_seconds"], f.formatDuration],
  ["p99_response_time", ["rates", "p99_seconds"], f.formatDuration],
  ["received_bytes_per_second", ["rates", "received_bytes_per_second"], f.formatByteRate],
  ["sent_bytes_per_second", ["rates", "sent_bytes_per_second"], f.formatByteRate],
  ["open_connections", ["open_connections"], f.formatCount],
  ["in_flight_requests", ["in_flight_requests"], f.formatCount],
  ["pending_requests", ["pending_requests"], f.formatCount],
  ["requests", ["totals", "requests"], f.formatCount],
  ["errors", ["totals", "errors"], f.formatCount],
  ["status_4xx", ["totals", "status_4xx"], f.formatCount],
  ["status_5xx", ["totals", "status_5xx"], f.formatCount],
  ["received_bytes", ["totals", "received_bytes"], f.formatBytes],
  ["sent_bytes", ["totals", "sent_bytes"], f.formatBytes],
];

function at(object, keys) {
  let value = object;
  for (const key of keys) value = value?.[key];
  return typeof value === "number" ? value : null;
}

const run = {
  dir: null,
  agentDir: null,
  agent: null,
  base: null,
  servers: {}, // name -> { child, segment }
  real: null, // the test server under the shim
  realPort: 0,
  warmups: 0, // requests sent to it before the known traffic
  context: null,
  page: null,
  stats: new Map(), // generated_at -> /api/v1/stats body the page received
  history: new Map(),
  requests: [],
  problems: [],
};

async function api(endpoint) {
  const response = await fetch(`${run.base}${endpoint}`);
  assert.equal(response.status, 200, endpoint);
  return response.json();
}

function serverOf(stats, name) {
  return stats.servers.find((s) => s.pid === run.servers[name].child.pid);
}

// Everything the page shows, read in one go (no render can interleave).
function readPage() {
  return run.page.evaluate(() => {
    const figures = (cells) =>
      Object.fromEntries(
        [...cells].map((c) => [
          c.dataset.figure,
          { value: c.dataset.value, text: c.querySelector(".value")?.textContent ?? c.textContent },
        ]),
      );
    const servers = {};
    for (const section of document.querySelectorAll("section.server")) {
      const sites = {};
      for (const row of section.querySelectorAll("table.sites tr.site")) {
        const categories = {};
        const block = [...section.querySelectorAll("section.site-categories")].find(
          (b) => b.dataset.site === row.dataset.site,
        );
        for (const category of block?.querySelectorAll("tr.category") ?? []) {
          categories[category.dataset.category] = figures(
            category.querySelectorAll("td[data-figure]"),
          );
        }
        sites[row.dataset.site] = {
          figures: figures(row.querySelectorAll("td[data-figure]")),
          categories,
          pressed: row.getAttribute("aria-pressed"),
        };
      }
      const legend = {};
      for (const key of section.querySelectorAll(".chart .key")) {
        legend[`${key.closest(".chart").dataset.chart}/${key.dataset.line}`] = key.dataset.last;
      }
      servers[section.dataset.server] = {
        noSite: (() => {
          const row = section.querySelector("table.sites tr.no-site");
          return row ? figures(row.querySelectorAll("td[data-figure]")) : null;
        })(),
        noSiteName: section.querySelector("table.sites tr.no-site th")?.textContent ?? null,
        title: section.querySelector("h2 .server-name")?.textContent ?? null,
        meta: section.querySelector(".server-head .meta")?.textContent ?? "",
        state: section.dataset.state,
        badge: section.querySelector(".badge")?.textContent,
        figures: figures(
          section.querySelectorAll(
            ":scope > .cards > [data-figure], :scope > .totals > [data-figure]",
          ),
        ),
        sites,
        scope: section.querySelector(".charts")?.dataset.scope ?? null,
        drawn: section.querySelectorAll(".chart[data-chart=requests] path.line").length,
        legend,
      };
    }
    return {
      generatedAt: document.body.dataset.generatedAt,
      historyAt: document.body.dataset.historyAt,
      servers,
    };
  });
}

// Categories count no received bytes or open connections (their status classes come from the
// extension segment).
const NOT_FOR_CATEGORIES = ["received_bytes_per_second", "open_connections", "received_bytes"];

function checkFigures(shown, object, where, category = false) {
  assert.ok(shown, `${where} is not on the page`);
  for (const [key, keys, format] of EXPECTED) {
    if (category && NOT_FOR_CATEGORIES.includes(key)) {
      assert.equal(at(object, keys), null, `${where}: the agent has ${key} after all`);
      assert.equal(shown[key], undefined, `${where}: ${key} shown`);
      continue;
    }
    const value = at(object, keys);
    assert.ok(shown[key], `${where}: no ${key} on the page`);
    assert.equal(shown[key].value, value === null ? "" : String(value), `${where}: ${key}`);
    assert.equal(shown[key].text, format(value), `${where}: ${key} as written`);
  }
}

// The page against the very /api/v1/stats answer it last drew.
function checkAgainstStats(page) {
  const stats = run.stats.get(page.generatedAt);
  assert.ok(stats, `the page drew stats of ${page.generatedAt}, never received`);
  for (const server of stats.servers) {
    const shown = page.servers[server.server];
    const where = `server ${server.server}`;
    assert.ok(shown, `${where} is not on the page`);
    // Headed by its stable name, as in /metrics and `vostrel show`; the pid beside.
    assert.equal(shown.title, server.server, `${where}: heading`);
    assert.ok(shown.meta.startsWith(`pid ${server.pid} \u00b7 `), `${where}: ${shown.meta}`);
    assert.equal(shown.state, server.state, `${where}: state`);
    checkFigures(shown.figures, server, where);
    assert.deepEqual(
      Object.keys(shown.sites).sort(),
      server.sites.map((s) => s.site).sort(),
      `${where}: sites`,
    );
    // What no site counted has its row, last; the rows add up to the server.
    assert.ok(server.no_site, `${where}: the agent gave no no_site`);
    assert.equal(shown.noSiteName, "no site", `${where}: the no-site row`);
    checkFigures(shown.noSite, server.no_site, `${where} no site`);
    for (const key of ["requests", "sent_bytes", "received_bytes", "errors", "status_5xx"]) {
      const sites = server.sites.reduce((sum, s) => sum + s.totals[key], 0);
      assert.equal(server.no_site.totals[key], server.totals[key] - sites, `${where}: ${key}`);
    }
    assert.equal(server.no_site.pending_requests, null, `${where}: pending has no share`);
    for (const site of server.sites) {
      const shownSite = shown.sites[site.site];
      checkFigures(shownSite.figures, site, `${where} site ${site.site}`);
      assert.deepEqual(
        Object.keys(shownSite.categories).sort(),
        site.categories.map((c) => c.category).sort(),
      );
      for (const category of site.categories) {
        checkFigures(
          shownSite.categories[category.category],
          category,
          `${where} ${site.site}/${category.category}`,
          true,
        );
      }
    }
  }
  return stats;
}

// Waits for a page drawn from stats newer than `since` that satisfies `ready`.
async function pageAfter(since, what, ready = () => true) {
  return until(what, async () => {
    const page = await readPage();
    return Number(page.generatedAt) > since && ready(page) ? page : null;
  });
}

before(async () => {
  if (noBrowser) return;
  fs.mkdirSync(artifacts, { recursive: true });
  run.dir = fs.mkdtempSync(path.join(os.tmpdir(), "vostrel-dashboard-"));
  run.agentDir = path.join(run.dir, "agent");
  const config = path.join(run.dir, "vostrel.yaml");
  fs.writeFileSync(config, CONFIG_YAML);
  const port = await freePort();
  run.base = `http://127.0.0.1:${port}`;
  const childEnv = { VOSTREL_AGENT_DIR: run.agentDir };
  run.agent = start(
    env.VOSTREL_BIN,
    [
      "agent",
      "--config",
      config,
      "--listen",
      `127.0.0.1:${port}`,
      "--interval",
      "1",
      "--rate-window",
      "5",
    ],
    {
      env: childEnv,
      log: path.join(artifacts, "agent.log"),
    },
  );
  await until("the agent's API", () => api("/api/v1/stats"));

  for (const [name, rounds, onTerm] of [
    ["steady", 0, "withdraw"],
    ["stopping", 6, "leave"],
    ["leaving", 0, "withdraw"],
  ]) {
    const child = start(env.VOSTREL_TRAFFIC_SERVER, ["250", String(rounds), onTerm], {
      env: childEnv,
      log: path.join(artifacts, `server-${name}.log`),
    });
    run.servers[name] = { child, segment: await segmentOf(child) };
  }
  if (env.VOSTREL_TEST_SERVER) {
    run.realPort = await freePort();
    run.real = await startTestServer({
      server: env.VOSTREL_TEST_SERVER,
      shim: env.VOSTREL_SHIM_APACHE2,
      dir: run.dir,
      agentDir: run.agentDir,
      port: run.realPort,
      log: path.join(artifacts, "test-server.log"),
    });
    // Until its worker has taken the configuration, no request is matched to a site.
    await until("the test server's worker to match sites", async () => {
      await request(run.realPort, "quiet.test", "/warm-up");
      run.warmups += 1;
      const real = (await api("/api/v1/stats")).servers.find((s) => s.pid === run.real.pid);
      return real?.sites.find((s) => s.site === "quiet.test")?.totals.requests > 0;
    });
  }
  await until("the three servers with counted sites, one stopped", async () => {
    const stats = await api("/api/v1/stats");
    const steady = serverOf(stats, "steady");
    const alpha = steady?.sites.find((s) => s.site === "www.alpha.test");
    return (
      alpha?.totals.requests > 0 &&
      alpha?.rates.requests_per_second > 0 &&
      serverOf(stats, "leaving")?.state === "alive" &&
      serverOf(stats, "stopping")?.state === "stopped"
    );
  });

  const userDataDir = fs.mkdtempSync(path.join(run.dir, "chromium-"));
  run.context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: env.VOSTREL_CHROMIUM,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  run.page = run.context.pages()[0] ?? (await run.context.newPage());
  const keep = (store) => async (route) => {
    let response;
    try {
      response = await route.fetch();
    } catch {
      await route.abort("connectionrefused"); // the agent is gone (the last test)
      return;
    }
    const text = await response.text();
    store.set(String(JSON.parse(text).generated_at), JSON.parse(text));
    await route.fulfill({ response, body: text });
  };
  await run.page.route("**/api/v1/stats", keep(run.stats));
  await run.page.route("**/api/v1/history", keep(run.history));
  run.page.on("request", (request) => run.requests.push(request.url()));
  run.page.on("pageerror", (error) => run.problems.push(`page error: ${error.message}`));
  run.page.on("console", (message) => {
    if (message.type() === "error") run.problems.push(`console: ${message.text()}`);
  });
  await run.page.goto(`${run.base}/`);
});

after(async () => {
  await run.context?.close();
  for (const { child } of Object.values(run.servers)) await stop(child);
  await stop(run.real);
  await stop(run.agent);
  for (const { child, segment } of Object.values(run.servers))
    removeLeftovers(segment, descriptorPath(run.agentDir, child.pid));
  if (run.dir) fs.rmSync(run.dir, { recursive: true, force: true });
});

test(
  "the page shows every figure of /api/v1/stats, as the agent gives it",
  { skip: noBrowser },
  async () => {
    const page = await pageAfter(
      0,
      "a drawn page",
      (p) => Object.keys(p.servers).length === (run.real ? 4 : 3),
    );
    const stats = checkAgainstStats(page);

    // And the agent's figures are those of the known traffic.
    const steady = serverOf(stats, "steady");
    const site = (name) => steady.sites.find((s) => s.site === name);
    const rounds = site("www.alpha.test").totals.requests / ROUND.sites["www.alpha.test"].requests;
    assert.ok(Number.isInteger(rounds) && rounds >= 1, `rounds ${rounds}`);
    for (const [name, round] of Object.entries(ROUND.sites)) {
      for (const [key, perRound] of Object.entries(round))
        assert.equal(site(name).totals[key], perRound * rounds, `${name} ${key}`);
    }
    for (const [key, perRound] of Object.entries(ROUND.categories)) {
      const [siteName, categoryName] = key.split("/");
      const category = site(siteName).categories.find((c) => c.category === categoryName);
      for (const figure of ["requests", "sent_bytes", "errors"])
        assert.equal(category.totals[figure], perRound[figure] * rounds, `${key} ${figure}`);
    }
    assert.ok(steady.totals.requests >= ROUND.global.requests * rounds);
    const checkout = site("www.alpha.test").categories.find((c) => c.category === "checkout");
    assert.ok(
      Math.abs(
        checkout.mean_response_time_seconds - ROUND.categories["www.alpha.test/checkout"].mean,
      ) < 1e-9,
    );
    // Written on the page as the traffic made it: one error in six requests, 150 ms.
    assert.equal(
      page.servers[steady.server].sites["www.alpha.test"].figures.error_ratio.text,
      "16.7 %",
    );
    assert.equal(
      page.servers[steady.server].sites["www.alpha.test"].categories.checkout.mean_response_time
        .text,
      "150 ms",
    );
  },
);

test(
  "a real server under the shim: the page shows what its requests made",
  { skip: noBrowser || (!env.VOSTREL_TEST_SERVER && "the test server or the shim is not built") },
  async () => {
    // In this order: once the last of beta.test is counted, all before it are.
    const traffic = [
      ["other.test", "/", 1], // no site
      ["www.alpha.test", "/img/a.png", 4], // images
      ["www.alpha.test", "/status/404", 2],
      ["www.alpha.test", "/shop/7/cart", 1], // checkout
      ["alpha.test", "/img/b.png", 1], // an alias of www.alpha.test
      ["beta.test", "/docs/intro", 3], // docs
      ["beta.test", "/status/503", 2],
    ];
    for (const [host, target, times] of traffic) {
      for (let i = 0; i < times; ++i) await request(run.realPort, host, target);
    }
    // The page and the JSON key a server by its name; the process is its pid.
    let name = null;
    // What the agent must report once every request and response is counted
    // (a flush may fall between a request and its response, so wait for all).
    const summary = (server) => {
      const site = (name) => server.sites.find((s) => s.site === name);
      const category = (siteName, name) =>
        site(siteName).categories.find((c) => c.category === name);
      const counts = (name) =>
        ["requests", "errors", "status_4xx", "status_5xx"].map((k) => site(name).totals[k]);
      return {
        requests: server.totals.requests,
        // The one other.test request and the warm-ups sent before the worker took the
        // configuration matched no site; those after it matched quiet.test.
        noSiteAndQuiet: server.no_site.totals.requests + site("quiet.test").totals.requests,
        alpha: counts("www.alpha.test"),
        beta: counts("beta.test"),
        categories: [
          category("www.alpha.test", "images"),
          category("www.alpha.test", "checkout"),
          category("beta.test", "docs"),
        ].map((c) => [c.totals.requests, c.totals.errors]),
      };
    };
    const expected = {
      requests: run.warmups + 14,
      noSiteAndQuiet: run.warmups + 1,
      alpha: [8, 2, 2, 0],
      beta: [5, 2, 0, 2],
      categories: [
        [5, 0],
        [1, 0],
        [3, 0],
      ],
    };
    let seen = null;
    const stats = await until("the agent to count the known requests", async () => {
      const now = await api("/api/v1/stats");
      const server = now.servers.find((s) => s.pid === run.real.pid);
      name = server?.server ?? null;
      seen = summary(server);
      return JSON.stringify(seen) === JSON.stringify(expected) ? now : null;
    }).catch((error) => {
      assert.deepEqual(seen, expected, error.message);
      throw error;
    });

    const page = await pageAfter(
      stats.generated_at - 1e-6,
      "the page to show the counted requests",
      (p) => p.servers[name]?.sites["beta.test"]?.figures.requests.value === "5",
    );
    checkAgainstStats(page);
    const shown = page.servers[name].sites;
    assert.equal(shown["www.alpha.test"].figures.requests.text, "8");
    assert.equal(shown["www.alpha.test"].figures.status_4xx.text, "2");
    assert.equal(shown["beta.test"].figures.status_5xx.text, "2");
    assert.equal(shown["www.alpha.test"].categories.images.requests.text, "5");
    const server = stats.servers.find((s) => s.pid === run.real.pid);
    assert.equal(
      page.servers[name].noSite.requests.text,
      f.formatCount(server.no_site.totals.requests),
    );
    assert.ok(server.no_site.totals.requests >= 1);
  },
);

test("stopped and withdrawn servers are shown as such", { skip: noBrowser }, async () => {
  const stats = await api("/api/v1/stats");
  const leaving = serverOf(stats, "leaving");
  const stopping = serverOf(stats, "stopping");
  await stop(run.servers.leaving.child);
  // The agent keeps a withdrawn server's final totals a while, marked as such.
  const gone = await until("the agent to mark the server withdrawn", async () => {
    const now = await api("/api/v1/stats");
    const server = serverOf(now, "leaving");
    return !server || server.state === "withdrawn" ? now : null;
  });
  const page = await pageAfter(
    gone.generated_at - 1e-6,
    "the page to mark the withdrawn server",
    (p) => p.servers[leaving.server]?.state === "withdrawn",
  );
  checkAgainstStats(page);
  const withdrawn = page.servers[leaving.server];
  assert.equal(withdrawn.badge, "withdrawn");
  assert.equal(withdrawn.scope, null, "a withdrawn server has no charts");
  // Its figures stay as the page last received them.
  const lastSeen = [...run.stats.values()]
    .filter((s) => s.servers.some((x) => x.server === leaving.server))
    .sort((a, b) => a.generated_at - b.generated_at)
    .at(-1);
  checkFigures(
    withdrawn.figures,
    lastSeen.servers.find((x) => x.server === leaving.server),
    "the withdrawn server",
  );
  assert.ok(Number(withdrawn.figures.requests.value) > 0);
  assert.equal(page.servers[stopping.server].state, "stopped");
  assert.equal(page.servers[stopping.server].badge, "stopped");
  assert.equal(page.servers[serverOf(gone, "steady").server].badge, "alive");
});

test(
  "clicking a site filters the charts to it, clicking again shows the whole server",
  { skip: noBrowser },
  async () => {
    const steady = serverOf(await api("/api/v1/stats"), "steady").server;
    const lastPoint = (history, siteName) => {
      const server = history.servers.find((s) => s.server === steady);
      const points = siteName
        ? server.sites.find((s) => s.site === siteName).points
        : server.points;
      return points[points.length - 1];
    };
    const checkCharts = (page, siteName) => {
      const history = run.history.get(page.historyAt);
      assert.ok(history, `the page drew history of ${page.historyAt}, never received`);
      const point = lastPoint(history, siteName);
      const shown = page.servers[steady];
      for (const [chart, key] of [
        ["requests", "requests_per_second"],
        ["errors", "errors_per_second"],
        ["bytes", "sent_bytes_per_second"],
        ["bytes", "received_bytes_per_second"],
        ["levels", "open_connections"],
        ["levels", "pending_requests"],
      ]) {
        assert.equal(
          shown.legend[`${chart}/${key}`],
          String(point[key]),
          `${siteName ?? "server"}: ${chart}/${key}`,
        );
      }
      assert.ok(shown.drawn >= 1, "the requests chart draws a line");
    };

    let page = await readPage();
    assert.equal(page.servers[steady].scope, "server");
    checkCharts(page, null);

    const row = `section.server[data-server="${steady}"] tr.site[data-site="beta.test"]`;
    await run.page.click(row);
    page = await until("the charts of beta.test", async () => {
      const p = await readPage();
      return p.servers[steady].scope === "site:beta.test" ? p : null;
    });
    checkCharts(page, "beta.test");
    assert.equal(page.servers[steady].sites["beta.test"].pressed, "true");
    assert.equal(page.servers[steady].sites["www.alpha.test"].pressed, "false");
    // The filter holds across the next refreshes.
    page = await pageAfter(
      Number(page.generatedAt),
      "a refresh with the filter",
      (p) => p.servers[steady].scope === "site:beta.test",
    );
    checkCharts(page, "beta.test");
    assert.notEqual(
      page.servers[steady].legend["requests/requests_per_second"],
      lastPoint(run.history.get(page.historyAt), null).requests_per_second.toString(),
    );
    await run.page.screenshot({
      path: path.join(artifacts, "dashboard-site-filter.png"),
      fullPage: true,
    });

    await run.page.click(`section.server[data-server="${steady}"] button.clear`);
    page = await readPage();
    assert.equal(page.servers[steady].scope, "server");
    checkCharts(page, null);

    // From the keyboard: Enter on a focused row chooses it, and the focus stays
    // on that row across refreshes.
    await run.page.focus(
      `section.server[data-server="${steady}"] tr.site[data-site="www.alpha.test"]`,
    );
    await run.page.keyboard.press("Enter");
    page = await readPage();
    assert.equal(page.servers[steady].scope, "site:www.alpha.test");
    checkCharts(page, "www.alpha.test");
    await pageAfter(Number(page.generatedAt), "a refresh after the keyboard's choice");
    const focused = await run.page.evaluate(() => [
      document.activeElement?.closest("section.server")?.dataset.server,
      document.activeElement?.dataset.site,
    ]);
    assert.deepEqual(focused, [steady, "www.alpha.test"]);
    await run.page.keyboard.press("Enter");
    assert.equal((await readPage()).servers[steady].scope, "server");
  },
);

test("the page fits a phone-sized viewport", { skip: noBrowser }, async () => {
  await run.page.setViewportSize({ width: 375, height: 740 });
  const page = await pageAfter(
    Number((await readPage()).generatedAt),
    "a refresh at the narrow width",
  );
  checkAgainstStats(page);
  const layout = await run.page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [
      ...document.querySelectorAll("section.server, .card, .chart, .table-wrap, .page-head"),
    ]
      .filter((e) => e.getBoundingClientRect().right > width + 0.5)
      .map((e) => e.className);
    const tables = [...document.querySelectorAll(".table-wrap")];
    return {
      width,
      pageWidth: document.documentElement.scrollWidth,
      outside,
      scrolls: tables.some((t) => t.scrollWidth > t.clientWidth),
      cardLefts: new Set(
        [...[...document.querySelectorAll("section.server")][0].querySelectorAll(".card")].map(
          (c) => Math.round(c.getBoundingClientRect().left),
        ),
      ).size,
    };
  });
  assert.equal(layout.pageWidth, layout.width, "the page itself does not scroll sideways");
  assert.deepEqual(layout.outside, [], "everything lies within the viewport");
  assert.ok(layout.scrolls, "wide tables scroll inside their frame");
  assert.equal(layout.cardLefts, 2, "figure cards stand two abreast");
  await run.page.screenshot({ path: path.join(artifacts, "dashboard-narrow.png"), fullPage: true });
  await run.page.screenshot({ path: path.join(artifacts, "dashboard-narrow-top.png") });
  await run.page.setViewportSize({ width: 1280, height: 900 });
  await run.page.screenshot({ path: path.join(artifacts, "dashboard-wide.png"), fullPage: true });
  await run.page.screenshot({ path: path.join(artifacts, "dashboard-wide-top.png") });
  await run.page.emulateMedia({ colorScheme: "dark" });
  await run.page.screenshot({ path: path.join(artifacts, "dashboard-dark-top.png") });
  await run.page.emulateMedia({ colorScheme: "light" });
});

// The boxes the browser laid out: each chart's legend keys against each other, their own chart
// and the charts beside it; each site table's frame against its server's, and whether the table
// fits that frame or scrolls inside it with the site names kept in view.
function measureLayout() {
  return run.page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const overlap = (a, b) =>
      a.left < b.right - 0.5 &&
      b.left < a.right - 0.5 &&
      a.top < b.bottom - 0.5 &&
      b.top < a.bottom - 0.5;
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
    const problems = [];
    const legends = {};
    for (const section of document.querySelectorAll("section.server")) {
      const server = section.dataset.server;
      const charts = [...section.querySelectorAll(".chart")];
      const keys = charts.flatMap((chart) =>
        [...chart.querySelectorAll(".legend .key")].map((key) => ({
          chart,
          name: `${chart.dataset.chart}/${key.dataset.line}`,
          box: box(key),
        })),
      );
      for (const key of keys) {
        if (!inside(key.box, box(key.chart)))
          problems.push(`${server}: key ${key.name} reaches out of its chart`);
        for (const other of charts) {
          if (other !== key.chart && overlap(key.box, box(other)))
            problems.push(`${server}: key ${key.name} overlaps chart ${other.dataset.chart}`);
        }
      }
      for (let i = 0; i < keys.length; ++i) {
        for (let j = i + 1; j < keys.length; ++j) {
          if (overlap(keys[i].box, keys[j].box))
            problems.push(`${server}: key ${keys[i].name} overlaps key ${keys[j].name}`);
        }
      }
      legends[server] = Object.fromEntries(
        keys.filter((k) => k.name.startsWith("quantiles/")).map((k) => [k.name, k.box]),
      );
    }
    const tables = [];
    for (const table of document.querySelectorAll("table.sites")) {
      const section = table.closest("section.server");
      const wrap = table.closest(".table-wrap");
      const server = section.dataset.server;
      const frame = box(section);
      const shown = box(wrap);
      const fits = table.getBoundingClientRect().width <= wrap.clientWidth + 0.5;
      const scrolls =
        ["auto", "scroll"].includes(getComputedStyle(wrap).overflowX) &&
        wrap.scrollWidth > wrap.clientWidth;
      if (!inside(shown, frame))
        problems.push(`${server}: the site table's frame leaves the server's`);
      if (!fits && !scrolls) problems.push(`${server}: the site table neither fits nor scrolls`);
      // Scrolled to its far end, every row still shows its name.
      const before = wrap.scrollLeft;
      wrap.scrollLeft = wrap.scrollWidth;
      for (const name of table.querySelectorAll("tbody th")) {
        if (!inside(box(name), box(wrap)))
          problems.push(`${server}: row ${name.textContent} loses its name when scrolled`);
      }
      wrap.scrollLeft = before;
      tables.push({
        server,
        frame,
        shown,
        table: table.getBoundingClientRect().width,
        fits,
        scrolls,
      });
    }
    return {
      width: document.documentElement.clientWidth,
      pageWidth: document.documentElement.scrollWidth,
      problems,
      legends,
      tables,
    };
  });
}

test(
  "legends and site tables keep within their frames at every width",
  { skip: noBrowser },
  async () => {
    // The real server under load, so that its legends carry figures as wide as a busy server's
    // (p50, p95 and p99 all measured) rather than dashes.
    let loading = Boolean(run.real);
    const load = (async () => {
      while (loading) await request(run.realPort, "www.alpha.test", "/img/load.png");
    })();
    const realName = run.real
      ? (await api("/api/v1/stats")).servers.find((s) => s.pid === run.real.pid).server
      : null;
    const measured = [];
    try {
      for (const width of [1280, 1024, 768, 560, 375]) {
        await run.page.setViewportSize({ width, height: 900 });
        await pageAfter(
          Number((await readPage()).generatedAt),
          `a refresh at ${width} px${realName ? " with the real server's quantiles" : ""}`,
          (p) =>
            !realName ||
            ["p50_seconds", "p95_seconds", "p99_seconds"].every(
              (q) => p.servers[realName]?.legend[`quantiles/${q}`],
            ),
        );
        measured.push({ ...(await measureLayout()), at: width });
        await run.page.screenshot({
          path: path.join(artifacts, `dashboard-layout-${width}.png`),
          fullPage: true,
        });
      }
    } finally {
      loading = false;
      await load;
    }
    // Every width measured and kept before any is judged.
    fs.writeFileSync(
      path.join(artifacts, "dashboard-layout.json"),
      JSON.stringify(measured, null, 1),
    );
    for (const { at: width, ...layout } of measured) {
      assert.deepEqual(layout.problems, [], `at ${width} px`);
      assert.equal(layout.pageWidth, layout.width, `at ${width} px the page scrolls sideways`);
      assert.ok(layout.tables.length >= 3, `at ${width} px: ${layout.tables.length} site tables`);
      // Three keys in the quantiles legend, all laid out.
      for (const [server, keys] of Object.entries(layout.legends)) {
        if (Object.keys(keys).length) assert.equal(Object.keys(keys).length, 3, server);
      }
    }
    await run.page.setViewportSize({ width: 1280, height: 900 });
  },
);

test(
  "the page loads nothing but the agent's own files and API, without errors",
  { skip: noBrowser },
  () => {
    assert.ok(run.requests.length > 0);
    const foreign = run.requests.filter(
      (url) => !url.startsWith(`${run.base}/`) && !url.startsWith("data:"),
    );
    assert.deepEqual(foreign, []);
    for (const file of ["/", "/app.js", "/style.css", "/chart.js", "/format.js", "/figures.js"]) {
      assert.ok(run.requests.includes(`${run.base}${file}`), `${file} was not loaded`);
    }
    assert.deepEqual(run.problems, []);
  },
);

test(
  "when the agent stops answering, the page says so and keeps the last figures",
  { skip: noBrowser },
  async () => {
    const before = await readPage();
    await stop(run.agent);
    const problem = await until("the page to report the silent agent", () =>
      run.page.evaluate(() => {
        const banner = document.getElementById("problem");
        return banner.hidden ? null : banner.textContent;
      }),
    );
    assert.match(problem, /does not answer/);
    const after = await readPage();
    // Still drawn from the last answer that came (a poll may have been under way).
    const newest = Math.max(...[...run.stats.keys()].map(Number));
    assert.equal(Number(after.generatedAt), newest);
    assert.ok(newest >= Number(before.generatedAt));
    assert.deepEqual(Object.keys(after.servers).sort(), Object.keys(before.servers).sort());
    checkAgainstStats(after);
  },
);
