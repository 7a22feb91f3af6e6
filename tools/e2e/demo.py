"""demo.py -- the live demonstration behind `make demo`.

Starts the agent daemon and Debian's Apache (event MPM) under the shim in a temporary
root on loopback ports, publishes two sites with three categories, drives about twenty
seconds of mixed traffic while `vostrel watch` shows the live view, prints the final
table, then says where the dashboard, the JSON API and /metrics are and keeps serving them
(with a trickle of traffic, so that the charts move) until Ctrl-C, or until --seconds
after its start. Whichever way it ends, it removes everything it started.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from client import Connection  # noqa: E402

CONFIG = {
    "flush_interval": 1,
    "sites": [
        {"name": "shop.example.test", "aliases": ["www.shop.example.test"],
         "categories": [{"name": "images", "patterns": ["/img/*", "*.png"]},
                        {"name": "checkout", "patterns": ["/shop/*/cart*"]}]},
        {"name": "docs.example.test", "aliases": ["docs.example.test:8080"],
         "categories": [{"name": "pages", "patterns": ["/docs/*"]}]},
    ],
}

MIX = [("shop.example.test", "/index.html"), ("shop.example.test", "/img/a.gif"),
       ("shop.example.test", "/img/b.png"), ("shop.example.test", "/shop/x/cart.html"),
       ("shop.example.test", "/missing"), ("www.shop.example.test", "/img/b.png"),
       ("docs.example.test", "/docs/page.html"), ("docs.example.test", "/old"),
       ("docs.example.test", "/status/500.asis"), ("docs.example.test:8080", "/docs/page.html"),
       ("other.example.test", "/index.html")]


def traffic(port, seconds, stop):
    """Keep-alive connections of a few requests each, one host per connection (as
    browsers do), with some connections asked to close."""
    rng = random.Random(8)
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stop.is_set():
        try:
            conn = Connection(port)
            host = rng.choice(MIX)[0]
            paths = [p for h, p in MIX if h == host] or ["/index.html"]
            for _ in range(rng.randint(1, 6)):
                if conn.eof:
                    break
                conn.request(rng.choice(paths), host=host, close=rng.random() < 0.1)
                time.sleep(rng.uniform(0.005, 0.03))
            conn.close()
        except (OSError, ConnectionError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=None,
                        help="end the demonstration this many seconds after its start (the "
                             "traffic takes the first half, at most 20 s); default: 20 s of "
                             "traffic, then serve until Ctrl-C")
    args = parser.parse_args()
    started = time.monotonic()
    traffic_seconds = 20 if args.seconds is None else max(1.0, min(20.0, args.seconds / 2))
    setup = harness.Setup("apache_event", config=CONFIG, servers=1, threads=25)
    stopping = threading.Event()

    def on_signal(signum, frame):
        stopping.set()
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    watch = None
    trickle = None
    try:
        print("== starting the agent on 127.0.0.1:%d (agent directory %s)" % (setup.agent.port, setup.agent_dir))
        print("== starting Debian's apache2 (event MPM) under the shim on 127.0.0.1:%d, root %s"
              % (setup.server.http_port, setup.server.root))
        setup.start(shim=True)
        print("== configuration published to server %d: two sites, three categories" % setup.pid)
        print(open(setup.agent.config_path).read())
        print("== %g seconds of mixed traffic; the live view:" % traffic_seconds)
        workers = [threading.Thread(target=traffic, args=(setup.server.http_port, traffic_seconds, stopping))
                   for _ in range(4)]
        for w in workers:
            w.start()
        watch = subprocess.Popen(["timeout", "--foreground", str(traffic_seconds + 1), setup.vostrel,
                                  "watch", "--every", "1", "--api", setup.agent.api],
                                 env=setup.agent.env)
        for w in workers:
            w.join()
        watch.wait()
        time.sleep(2)
        print("\n== final table")
        sys.stdout.flush()
        subprocess.run([setup.vostrel, "show", "--api", setup.agent.api], env=setup.agent.env,
                       check=False)
        url = "http://127.0.0.1:%d/metrics" % setup.agent.port
        with urllib.request.urlopen(url, timeout=5) as response:
            lines = response.read().decode().splitlines()
        shown = [line for line in lines if line.startswith("vostrel_server_requests_total")]
        print("\n== /metrics is served at %s (%d lines), e.g.:" % (url, len(lines)))
        for line in shown[:3]:
            print("   " + line)
        base = "http://127.0.0.1:%d/" % setup.agent.port
        print("\n== the dashboard is at %s (the JSON API at %sapi/v1/stats)" % (base, base))
        if args.seconds is None:
            print("== serving it with a trickle of traffic until you stop it (Ctrl-C)")
        else:
            print("== serving it with a trickle of traffic until %g s after the start (--seconds)"
                  % args.seconds)
        sys.stdout.flush()
        trickle = threading.Thread(target=traffic,
                                   args=(setup.server.http_port, 10 ** 9, stopping), daemon=True)
        trickle.start()
        try:
            while not stopping.is_set():
                if args.seconds is not None and time.monotonic() - started >= args.seconds:
                    break
                time.sleep(0.2)
        except KeyboardInterrupt:
            pass  # the user's way to end it: not a failure
        print("\n== stopping")
    finally:
        stopping.set()
        if trickle:
            trickle.join(timeout=5)
        if watch and watch.poll() is None:
            watch.terminate()
            watch.wait()
        leftovers = setup.close()
        print("== stopped the server and the agent; removed %s" % setup.workdir)
        if leftovers:
            print("== removed System V objects the server left: %s" % leftovers)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
