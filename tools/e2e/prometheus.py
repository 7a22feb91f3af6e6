"""prometheus.py -- Debian's /usr/bin/prometheus scraping the agent, asked through its HTTP API.

A loopback port of its own, storage in the test's work directory, every target scraped and
every rule evaluated each second; queries answer the API's JSON "data" (or raise).
"""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

BINARY = "/usr/bin/prometheus"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QueryError(Exception):
    pass


class Prometheus:
    def __init__(self, workdir, targets=(), job="vostrel", rule_files=(), config_text=None,
                 name="prometheus"):
        """Scrapes `targets` as `job`, or runs `config_text` as its configuration when given."""
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = _free_port()
        self.config = os.path.join(self.dir, "prometheus.yml")
        self.log_path = os.path.join(self.dir, "prometheus.log")
        self.process = None
        if config_text is not None:
            with open(self.config, "w") as f:
                f.write(config_text)
            return
        lines = ["global:", "  scrape_interval: 1s", "  scrape_timeout: 900ms",
                 "  evaluation_interval: 1s"]
        if rule_files:
            lines.append("rule_files:")
            lines += ["  - %s" % json.dumps(path) for path in rule_files]
        lines += ["scrape_configs:", "  - job_name: %s" % job, "    static_configs:",
                  "      - targets: [%s]" % ", ".join(json.dumps(t) for t in targets)]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, timeout=30):
        """Starts it and waits until it is ready; `stop` ends it also when this failed."""
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            [BINARY, "--config.file=" + self.config,
             "--storage.tsdb.path=" + os.path.join(self.dir, "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("prometheus exited: %s" % self.output())
            try:
                with urllib.request.urlopen(self._url("/-/ready"), timeout=2) as answer:
                    if answer.status == 200:
                        return
            except (OSError, urllib.error.URLError):
                pass
            time.sleep(0.2)
        raise RuntimeError("prometheus never became ready: %s" % self.output())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.log.close()
        self.process = None

    def output(self, tail=3000):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    # -- the HTTP API ---------------------------------------------------------
    def _url(self, path, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        return "http://127.0.0.1:%d%s%s" % (self.port, path, "?" + query if query else "")

    def api(self, path, **params):
        try:
            with urllib.request.urlopen(self._url("/api/v1/" + path, **params), timeout=10) as r:
                answer = json.load(r)
        except urllib.error.HTTPError as error:
            answer = json.load(error)
        if answer.get("status") != "success":
            raise QueryError("%s %s: %s" % (path, params, answer.get("error", answer)))
        return answer["data"]

    def query(self, promql, at=None):
        """An instant query's result list: [{"metric": labels, "value": [t, "v"]}] (or, for a
        range selector, "values": [[t, "v"], ...])."""
        params = {"query": promql}
        if at is not None:
            params["time"] = "%.3f" % at
        return self.api("query", **params)["result"]

    def value(self, promql, at=None):
        """The value of the query's one sample; None when it has none; an error when several."""
        result = self.query(promql, at)
        if not result:
            return None
        if len(result) > 1:
            raise QueryError("%s: %d samples, one expected: %s" % (promql, len(result), result))
        return float(result[0]["value"][1])

    def series(self, match, start, end):
        """The label sets of every series of `match` with a sample between start and end."""
        return self.api("series", **{"match[]": match, "start": "%.3f" % start,
                                     "end": "%.3f" % end})

    def rules(self):
        return self.api("rules")["groups"]

    def alerts(self):
        """The alerts pending or firing now: [{"labels": ..., "state": ...}]."""
        return self.api("alerts")["alerts"]

    def range(self, selector, start, end):
        """The raw samples of every series of `selector` between start and end: a list of
        {"metric": labels, "values": [[t, "v"], ...]}."""
        return self.query("%s[%ds]" % (selector, max(1, int(end - start + 1))), at=end)

    def wait_scraped_after(self, moment, selector, timeout=20):
        """Waits until the newest sample of `selector` was scraped after `moment` (time.time()),
        so that it holds whatever the agent showed by then."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            result = self.query("timestamp(%s)" % selector)
            if result and min(float(r["value"][1]) for r in result) > moment:
                return
            time.sleep(0.25)
        raise RuntimeError("no scrape of %s after %.3f\n%s" % (selector, moment, self.output()))


def increase_of(samples):
    """The exact increase of a counter over raw samples [[t, "v"], ...]: a value below the
    previous one is a reset (the counter restarted from 0), as Prometheus reads counters."""
    total = 0.0
    previous = None
    for _, text in samples:
        value = float(text)
        if previous is not None:
            total += value - previous if value >= previous else value
        previous = value
    return total


def resets_of(samples):
    values = [float(v) for _, v in samples]
    return sum(1 for a, b in zip(values, values[1:]) if b < a)
