"""harness.py -- one measured server and its agent, set up and torn down whole.

A Setup owns a temporary directory (server root and agent directory), the agent
daemon and the server; `close` stops them and removes every System V object the
server's registration or descriptor files named, also when the test failed, and
answers what it had to remove by force.
"""

import os
import time

import ipc
from agent import Agent, make_agent_dir
from servers import Server, make_workdir, remove_workdir

# Two sites with aliases and ports, categories with wildcard patterns.
CONFIG = {
    "flush_interval": 1,
    "sites": [
        {"name": "www.alpha.test", "aliases": ["alpha.test", "www.alpha.test:8080"],
         "categories": [{"name": "images", "patterns": ["/img/*", "*.gif"]},
                        {"name": "checkout", "patterns": ["/shop/*/cart*"]}]},
        {"name": "beta.test", "aliases": ["b.test:8081"],
         "categories": [{"name": "docs", "patterns": ["/docs/*"]},
                        {"name": "everything", "patterns": ["*"]}]},
    ],
}


def paths():
    """Where the build put our programs (set by CTest, the demo and the benchmark)."""
    return {"vostrel": os.environ.get("VOSTREL_BIN", "vostrel"),
            "module_host": os.environ.get("VOSTREL_MODULE_HOST"),
            "mod_vo1": os.environ.get("VOSTREL_MOD_VO1")}


class Setup:
    def __init__(self, row, config=CONFIG, agent=True, **server_options):
        self.workdir = make_workdir()
        self.agent_dir = make_agent_dir(self.workdir)
        self.vostrel = paths()["vostrel"]
        self.agent = Agent(self.vostrel, self.agent_dir, config, self.workdir) if agent else None
        self.server = Server(row, self.workdir, agent_dir=self.agent_dir, vostrel=self.vostrel,
                             **server_options)
        self.config = config
        self.pid = None

    def start(self, shim=True):
        if shim and self.agent and self.agent.process is None:
            self.agent.start()
        self.server.shim = shim
        self.server.start()
        if shim and self.agent:
            self.pid = self.wait_server()
            self.agent.apply(self.pid)
            self.agent.wait_config(self.pid)

    def wait_server(self, timeout=20, not_pid=None):
        """The pid the agent knows the measured server by (its descriptor file)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.server.note_pids()
            for entry in self.agent.servers_list():
                alive = entry.get("state", "alive") == "alive"
                # A pid the agent still shows while a hand-over is being taken is not the one.
                named = entry.get("pid") and os.path.exists(
                    os.path.join(self.agent_dir, "config", "havrix.%d" % entry["pid"]))
                if named and entry.get("pid") != not_pid and alive:
                    return entry["pid"]
            time.sleep(0.2)
        raise RuntimeError("the agent never saw the server\n%s" % self.diagnostics())

    def totals(self):
        return self.agent.show(self.pid)

    def settle(self, quiet=2.5, timeout=30):
        """Totals once they have stopped moving for `quiet` seconds (several flushes)."""
        end = time.monotonic() + timeout
        last = self.totals()
        since = time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.5)
            now = self.totals()
            if now is None or last is None or now.counts() != last.counts():
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return now
        return last

    def diagnostics(self):
        text = self.server.diagnostics()
        if self.agent:
            text += "\n---- agent output\n" + self.agent.output()
        return text

    def close(self):
        leftovers = []
        try:
            self.server.stop()
        finally:
            self.server.kill()
            if self.agent:
                self.agent.stop()
            shmids = set(self.server.seen_shmids)
            shmids |= set(ipc.descriptor_shmids(self.agent_dir).values())
            reg = self.server.registration()
            if reg is not None:
                shmids.add(reg)
            for shmid in shmids:
                leftovers += ipc.remove_segment(shmid)
            remove_workdir(self.workdir)
        return leftovers
