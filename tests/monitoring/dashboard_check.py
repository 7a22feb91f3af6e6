"""dashboard_check.py DASHBOARD PROMTOOL -- the Grafana dashboard is one Grafana can import
and every query in it is PromQL that Prometheus accepts.

Checks: the JSON's top-level form; panels with unique ids inside the 24-column grid; every
query panel on the dashboard's data source variable; every $variable a query uses defined in
the templating list; a host variable, every query filtered by it and every grouping keeping
`host` (two hosts' servers may share a stable name); and every query, with Grafana's variables replaced by sample values,
parsed by `promtool check rules` as the expression of a recording rule.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h"}


def fail(problems):
    for p in problems:
        print("dashboard: " + p)
    sys.exit(1 if problems else 0)


def queries(dashboard):
    for panel in dashboard.get("panels", []):
        for target in panel.get("targets", []):
            yield panel, target
        for inner in panel.get("panels", []):  # collapsed rows hold their panels
            for target in inner.get("targets", []):
                yield inner, target


def check(dashboard):
    problems = []
    for key in ("title", "uid", "panels", "templating", "schemaVersion"):
        if key not in dashboard:
            problems.append("no %r" % key)
    if problems:
        return problems, []
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    if variables.get("datasource", {}).get("type") != "datasource":
        problems.append("no data source variable")
    if variables.get("host", {}).get("type") != "query":
        problems.append("no host variable")
    ids = [p.get("id") for p in dashboard["panels"]]
    if len(ids) != len(set(ids)) or None in ids:
        problems.append("panel ids are not unique: %s" % ids)
    for panel in dashboard["panels"]:
        grid = panel.get("gridPos", {})
        if not all(k in grid for k in "hwxy") or grid["x"] + grid["w"] > 24 or grid["w"] <= 0:
            problems.append("panel %r outside the grid: %s" % (panel.get("title"), grid))
        if panel.get("type") != "row" and not panel.get("targets"):
            problems.append("panel %r has no query" % panel.get("title"))
    exprs = []
    for panel, target in queries(dashboard):
        where = "panel %r, query %s" % (panel.get("title"), target.get("refId"))
        if target.get("datasource", {}).get("uid") != "${datasource}":
            problems.append(where + ": not on the data source variable")
        expr = target.get("expr", "")
        if not expr:
            problems.append(where + ": empty")
            continue
        for used in re.findall(r"\$(\w+)", expr):
            if "$" + used not in GRAFANA_VARIABLES and used not in variables:
                problems.append(where + ": $%s is not defined" % used)
        # Two hosts' servers may share a name: every query keeps them apart.
        if 'host=~"$host"' not in expr:
            problems.append(where + ": not filtered by $host")
        for grouping in re.findall(r"\bby \(([^)]*)\)", expr):
            if "host" not in [label.strip() for label in grouping.split(",")]:
                problems.append(where + ": grouped by (%s), without host" % grouping)
        exprs.append((where, expr))
    for name, variable in variables.items():
        query = variable.get("definition", "")
        for used in re.findall(r"\$(\w+)", query):
            if used not in variables:
                problems.append("variable %s uses undefined $%s" % (name, used))
    return problems, exprs


def promql_problems(exprs, promtool):
    """promtool parses every expression, as recording rules of a temporary rules file."""
    def concrete(expr):
        for variable, value in GRAFANA_VARIABLES.items():
            expr = expr.replace(variable, value)
        return re.sub(r"\$\w+", "x", expr)
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": "dashboard:query%d" % i, "expr": concrete(e)} for i, (_, e) in enumerate(exprs)]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        json.dump(rules, f)  # JSON is YAML
        path = f.name
    try:
        result = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    if result.returncode == 0:
        return []
    return ["promtool refuses a query:\n" + result.stdout + result.stderr]


def main():
    with open(sys.argv[1]) as f:
        dashboard = json.load(f)
    problems, exprs = check(dashboard)
    if not problems:
        problems += promql_problems(exprs, sys.argv[2])
    fail(problems)


if __name__ == "__main__":
    main()
