#!/usr/bin/python3
# keep_alive_process.py -- what the shim adds to one keep-alive request on a measured loopback
# connection in a real process: vostrel_keep_alive_loop (a type 0 server shape, one worker) runs
# with and without the shim preloaded, at once on one CPU, and the median difference of the CPU
# time per request is printed with its spread. Sharing the CPU at the same moments, the two loops
# share a shared machine's drift too, which alternated runs would carry into the difference.
#
# Usage: keep_alive_process.py BUILD [--rounds N] [--iterations N] [--interval REQUEST_INTERVAL]
#                              [--cpu CPU] [--also SHIM_LIBRARY]
# --also runs another build's shim library in the same rounds (a before/after comparison under
# the same load).
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_run(args, library):
    """Starts one loop; answers (process, root) for finish_run."""
    root = tempfile.mkdtemp(prefix="vostrel-keepalive-")
    for sub in ("logs", "conf", "agent", "agent/logs"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    port = free_port()
    with open(os.path.join(root, "conf/httpd.conf"), "w") as f:
        f.write(f"Listen 127.0.0.1:{port}\nMaxClients 8\n")
    with open(os.path.join(root, "logs/.vostrel_info"), "w") as f:
        f.write("prefork\n")
    env = dict(os.environ)
    env.update({"WEB_SERVER": "apache", "WEB_SERVER_ROOT": root,
                "VOSTREL_AGENT_DIR": root + "/agent", "REQUEST_INTERVAL": str(args.interval),
                "NUM_SEMAPHORES": "2"})
    env.pop("LD_PRELOAD", None)
    if library:
        env["LD_PRELOAD"] = library
    program = os.path.join(args.build, "bench/shim/vostrel_keep_alive_loop")
    process = subprocess.Popen(["taskset", "-c", str(args.cpu), program, root, str(port),
                                str(args.iterations)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    return process, root


def finish_run(run):
    """The loop's CPU nanoseconds per request."""
    process, root = run
    try:
        out, err = process.communicate()
        if process.returncode != 0:
            raise RuntimeError(f"keep-alive loop failed ({process.returncode}): {err}")
        return float(out.split()[-1])
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--iterations", type=int, default=200000)
    parser.add_argument("--interval", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=3)
    parser.add_argument("--also")
    args = parser.parse_args()
    # The control is a second loop without the shim: its difference is what the method resolves.
    libraries = [None, os.path.join(args.build, "shim/libapache2_vo_hx.so")]
    if args.also:
        libraries.append(os.path.abspath(args.also))
    names = {library: "control (no shim)" if library is None else library for library in libraries}
    added = {library: [] for library in libraries}
    for _ in range(args.rounds):
        runs = [start_run(args, None)] + [start_run(args, library) for library in libraries]
        without, *used = [finish_run(run) for run in runs]
        line = f"  without {without:9.1f} ns"
        for library, cpu in zip(libraries, used):
            added[library].append(cpu - without)
            label = "control" if library is None else \
                os.path.basename(os.path.dirname(os.path.dirname(library)))
            line += f"  {label} {added[library][-1]:+8.1f} ns"
        print(line, flush=True)
    for library in libraries:
        values = added[library]
        print(f"keep-alive request, REQUEST_INTERVAL {args.interval}, {names[library]}: median "
              f"added {statistics.median(values):+.1f} ns of CPU (min {min(values):+.1f}, "
              f"max {max(values):+.1f}; target <= 250 ns)")


if __name__ == "__main__":
    sys.exit(main())
