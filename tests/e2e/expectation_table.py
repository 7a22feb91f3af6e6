"""expectation_table.py -- what a real Prometheus holds after the restart run, and the table of
what exporter users expect, each row met or not with the value this run observed.

`observe` asks Prometheus everything the test checks (series, raw samples, increase(), rate(),
histogram_quantile(), gauges, the packaged rules, the dashboard's queries) and parses `vostrel
show`; a query that fails is noted under "errors" and leaves its value None, so that the table
is still printed and the checks fail on what is missing.
"""

import collections
import json
import re

import show_columns
import traffic_ledger as T
from prometheus import increase_of, resets_of

LEGACY = re.compile(r"vostrel_\w+_(responses_[1-5]xx_total|pending_requests)$")
QUANTILES = (0.5, 0.95, 0.99)


def _dashboard_queries(path):
    with open(path) as f:
        dashboard = json.load(f)
    for panel in dashboard.get("panels", []):
        for inner in [panel] + panel.get("panels", []):
            for target in inner.get("targets", []):
                if target.get("expr"):
                    yield inner.get("title", "?"), target["expr"]


def observe(prom, run):
    seen = {"errors": []}
    at, name = run["t_end"], run["name"]
    window = "%dms" % int((run["t_end"] - run["t0"]) * 1000)
    sel = 'server="%s",site="%s"' % (name, T.SITE)

    def guard(key, compute):
        try:
            seen[key] = compute()
        except Exception as error:  # noqa: BLE001 -- noted, and the checks fail on it
            seen[key] = None
            seen["errors"].append("%s: %s" % (key, error))

    def raw(selector):
        return prom.query("%s[%s]" % (selector, window), at)

    def exact(selector):
        return sum(increase_of(r["values"]) for r in raw(selector))

    def series(metric):
        return prom.series(metric, run["run_start"], at + 1)

    guard("requests_series", lambda: series("vostrel_server_requests_total"))
    seen["requests_per_server"] = collections.Counter(
        s.get("server") for s in seen["requests_series"] or [])
    seen["server_names"] = set(seen["requests_per_server"])
    guard("site_series", lambda: series("vostrel_site_responses_total"))
    seen["site_code_series"] = collections.Counter(
        (s.get("server"), s.get("site"), s.get("code")) for s in seen["site_series"] or [])
    guard("category_series", lambda: series("vostrel_category_responses_total"))
    seen["category_code_series"] = collections.Counter(
        (s.get("server"), s.get("category"), s.get("code")) for s in seen["category_series"] or [])
    guard("info", lambda: series("vostrel_server_info"))
    seen["info_pids"] = [int(s["pid"]) for s in seen["info"] or []
                         if s.get("server") == name and s.get("pid", "").isdigit()]
    seen["families"] = collections.defaultdict(set)
    for s in seen["info"] or []:
        seen["families"][s.get("server")].add(s.get("family"))
    seen["families"] = dict(seen["families"])
    guard("legacy", lambda: [n for n in prom.api("label/__name__/values") if LEGACY.match(n)])

    guard("exact_site", lambda: {c: exact('vostrel_site_responses_total{%s,code="%s"}' % (sel, c))
                                 for c in T.CODES})
    guard("exact_requests", lambda: exact("vostrel_site_requests_total{%s}" % sel))
    guard("exact_category", lambda: {
        cat: {c: exact('vostrel_category_responses_total{%s,category="%s",code="%s"}'
                       % (sel, cat, c)) for c in T.CODES} for cat in ("fast", "slow")})
    for part in ("count", "sum"):
        guard("histogram_" + part, lambda part=part: {
            cat: exact('vostrel_category_request_duration_seconds_%s{%s,category="%s"}'
                       % (part, sel, cat)) for cat in ("fast", "slow")})
    # Cumulative buckets: the script sleeps 0.3 s, the held requests 4 s.
    guard("buckets", lambda: {
        (where, le): exact('vostrel_%s_request_duration_seconds_bucket{%s%s,le="%s"}'
                           % (level, sel, extra, le))
        for where, level, extra in (("slow", "category", ',category="slow"'),
                                    ("site", "site", ""))
        for le in ("0.25", "2.5", "+Inf")})
    guard("resets", lambda: sum(resets_of(r["values"])
                                for r in raw("vostrel_site_requests_total{%s}" % sel)))

    def extrapolation():
        # increase() scales the sampled increase up to the window, by at most window / span.
        times = [float(t) for r in raw("vostrel_site_requests_total{%s}" % sel)
                 for t, _ in r["values"]]
        return 1.0, (run["t_end"] - run["t0"]) / (max(times) - min(times))

    guard("extrapolation", extrapolation)
    guard("increase_site", lambda: {
        c: prom.value('sum(increase(vostrel_site_responses_total{%s,code="%s"}[%s]))'
                      % (sel, c, window), at) for c in T.CODES})
    guard("rate_requests", lambda: prom.value(
        "sum(rate(vostrel_site_requests_total{%s}[%s]))" % (sel, window), at))

    def quantiles():
        out = {}
        for label, extra, level in (("site", "", "site"), ("fast", ',category="fast"', "category"),
                                    ("slow", ',category="slow"', "category")):
            out[label] = {q: prom.value(
                "histogram_quantile(%g, sum by (le) (rate("
                "vostrel_%s_request_duration_seconds_bucket{%s%s}[%s])))"
                % (q, level, sel, extra, window), at) for q in QUANTILES}
        return out

    guard("quantiles", quantiles)

    def in_flight(at_, range_=None):
        out = {}
        for level, selector in (("server", 'server="%s"' % name), ("site", sel)):
            metric = "vostrel_%s_requests_in_flight{%s}" % (level, selector)
            if range_:
                metric = "max_over_time(%s[%dms])" % (metric, int(range_ * 1000))
            out[level] = prom.value(metric, at_)
        return out

    # The levels reach Prometheus a flush, a consumption and a scrape after they change.
    hold_start, hold_end = run["hold"]
    guard("in_flight_max", lambda: in_flight(hold_end + 2, hold_end + 2 - hold_start))
    guard("in_flight_end", lambda: in_flight(at))

    guard("rules", lambda: [{"name": r.get("name"), "type": r.get("type"),
                             "health": r.get("health"), "error": r.get("lastError")}
                            for g in prom.rules() for r in g.get("rules", [])])
    guard("rule_p99_slow", lambda: prom.value(
        'vostrel_category:request_duration_seconds:p99_5m{%s,category="slow"}' % sel, at))

    def dashboard():
        out = []
        values = {"$host": ".+", "$server": name, "$site": T.SITE, "$category": "fast|slow",
                  "$__rate_interval": "2m"}
        for title, expr in _dashboard_queries(run["dashboard"]):
            query = expr
            for variable, value in values.items():
                query = query.replace(variable, value)
            out.append((title, query, len(prom.query(query, at))))
        return out

    guard("dashboard", dashboard)

    def show():
        rows = show_columns.columns(run["show"], ("P50", "P95", "P99"))
        return {row: {head: show_columns.seconds(cell) for head, cell in cells.items()}
                for row, cells in rows.items()}

    guard("show", show)
    return seen


def _ms(value):
    return "-" if value is None else "%.1f ms" % (value * 1000)


def _within(value, low, high):
    return value is not None and low <= value <= high


def _row(expectation, compute):
    try:
        met, observed = compute()
    except Exception as error:  # noqa: BLE001 -- a row that cannot be judged is not met
        met, observed = False, "not measured (%s: %s)" % (type(error).__name__, error)
    return expectation, met, observed


def rows(seen, run):
    counted = run["counted"]

    def identity():
        name = run["name"]
        mine = seen["requests_per_server"].get(name, 0)
        per_code = sorted({n for (server, _, _), n in seen["site_code_series"].items()
                           if server == name})
        return (mine == 1 and per_code == [1] and seen["server_names"] == set(run["families"]),
                "%d series of vostrel_server_requests_total and %s per site and code of "
                "vostrel_site_responses_total for server=\"%s\" over 2 stop/starts and a "
                "graceful restart; its vostrel_server_info: one series per process (pids %s)"
                % (mine, "/".join(map(str, per_code)) or "none", name, sorted(seen["info_pids"])))

    def family():
        found = {server: ",".join(sorted(f)) for server, f in seen["families"].items()}
        want = {server: family for server, family in run["families"].items()}
        return (found == want and len(set(found.values())) == len(found),
                "; ".join("%s: family=%s" % item for item in sorted(found.items())))

    def codes():
        present = sorted({c for server, _, c in seen["site_code_series"]
                          if server == run["name"]})
        two = seen["exact_site"]["2xx"]
        return (present == sorted(T.CODES) and two == counted["2xx"] and not seen["legacy"],
                "code=%s; 2xx: %d in the samples, %d responses counted; legacy names: %s"
                % (",".join(present), two, counted["2xx"], ", ".join(seen["legacy"]) or "none"))

    def latency():
        q, show = seen["quantiles"], seen["show"]
        text = "; ".join("%s p50/p95/p99 %s" % (k, "/".join(_ms(q[k][x]) for x in QUANTILES))
                         for k in ("site", "fast", "slow"))
        shown = "/".join(_ms(show.get("slow", {}).get(h)) for h in ("P50", "P95", "P99"))
        met = (_within(q["fast"][0.5], 0, 0.05) and _within(q["slow"][0.99], 0.25, 1)
               and _within(show.get("fast", {}).get("P50"), 0, 0.05)
               and _within(show.get("slow", {}).get("P99"), 0.25, 1))
        return met, text + "; vostrel show, slow: " + shown

    def in_flight():
        top, end = seen["in_flight_max"], seen["in_flight_end"]
        want = {"server": run["holds"], "site": run["holds"]}
        return (top == want and end == {"server": 0, "site": 0},
                "while %d requests waited: server %s, site %s; afterwards %s, %s"
                % (run["holds"], top["server"], top["site"], end["server"], end["site"]))

    def packaged():
        rules = seen["rules"]
        bad = [r["name"] for r in rules if r["health"] != "ok"]
        answered = [d for d in seen["dashboard"] if d[2]]
        return (not bad and len(answered) == len(seen["dashboard"]),
                "%d recording rules and %d alerts loaded, unhealthy: %s; slow p99 rule %s; "
                "dashboard: %d of %d queries answer with data"
                % (sum(r["type"] == "recording" for r in rules),
                   sum(r["type"] == "alerting" for r in rules), ", ".join(bad) or "none",
                   _ms(seen["rule_p99_slow"]), len(answered), len(seen["dashboard"])))

    def agent_restart():
        before = run["before_agent"].sites.get(T.SITE, {}).get("requests")
        after = run["after_agent"].sites.get(T.SITE, {}).get("requests")
        return (before == after and seen["resets"] == 0,
                "show's site requests %s before the agent's restart, %s after; counter resets "
                "in Prometheus: %s (2 stop/starts, each continuing the totals)"
                % (before, after, seen["resets"]))

    return [_row("a series survives a server restart", identity),
            _row("the family tells servers apart", family),
            _row("status classes as a label, 2xx included", codes),
            _row("p50/p95/p99 latency per site and category", latency),
            _row("in-flight requests per server and site", in_flight),
            _row("a dashboard and alerts to start from", packaged),
            _row("totals that survive an agent restart", agent_restart)]


def print_table(seen, run, out):
    out.write("\nExpectations measured with Prometheus (%s, %s):\n\n"
              % (run["family"], run["name"]))
    out.write("| Expectation | Met | Observed |\n|---|---|---|\n")
    for expectation, met, observed in rows(seen, run):
        out.write("| %s | %s | %s |\n" % (expectation, "yes" if met else "NO", observed))
    for error in seen["errors"]:
        out.write("(query failed: %s)\n" % error)
    out.write("\n")
    out.flush()
