// traffic.mjs -- what the dashboard's browser test sets up: the agent's
// configuration and the traffic that dashboard_traffic_server adds each round
// (kept in step with traffic_server.cc), and the processes around them.
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

export const CONFIG_YAML = `flush_interval: 1
sites:
  - name: www.alpha.test
    aliases: [alpha.test]
    categories:
      - name: images
        patterns: ["/img/*", "*.png"]
      - name: checkout
        patterns: ["/shop/*/cart*"]
  - name: beta.test
    categories:
      - name: docs
        patterns: ["/docs/*"]
  - name: quiet.test
    categories:
      - name: everything
        patterns: ["*"]
`;

// One round: per site and per category (the server's global block also
// counts a request that matched no site).
export const ROUND = {
  global: { requests: 10, received_bytes: 3000, sent_bytes: 70000, errors: 2 },
  sites: {
    "www.alpha.test": {
      requests: 6,
      received_bytes: 1800,
      sent_bytes: 60000,
      errors: 1,
      status_4xx: 1,
      status_5xx: 0,
    },
    "beta.test": {
      requests: 3,
      received_bytes: 900,
      sent_bytes: 9000,
      errors: 1,
      status_4xx: 0,
      status_5xx: 1,
    },
  },
  categories: {
    "www.alpha.test/images": { requests: 4, sent_bytes: 40000, errors: 1 },
    // Answered, error-free and never pending: a mean of 0.3 s / 2 every round.
    "www.alpha.test/checkout": { requests: 2, sent_bytes: 20000, errors: 0, mean: 0.15 },
    "beta.test/docs": { requests: 3, sent_bytes: 9000, errors: 1 },
  },
};

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it answers something truthy; fails after `ms`.
export async function until(what, probe, ms = 30000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(200);
  }
  throw new Error(
    `timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`,
  );
}

// A child whose standard error goes to a log file in the artifacts.
export function start(command, args, { env, log }) {
  const out = fs.openSync(log, "w");
  const child = spawn(command, args, {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", out],
  });
  fs.closeSync(out);
  child.exited = once(child, "exit");
  return child;
}

export async function stop(child, ms = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), ms);
  await child.exited;
  clearTimeout(timer);
}

// The first match of `pattern` in a child's standard output; the rest of
// the output is drained, so that the child never blocks on a full pipe.
function lineOf(child, pattern) {
  return new Promise((resolve, reject) => {
    let text = "";
    const onData = (chunk) => {
      text += chunk;
      const match = pattern.exec(text);
      if (!match) return;
      child.stdout.off("data", onData);
      child.off("exit", onExit);
      resolve(match);
    };
    const onExit = () =>
      reject(new Error(`process ${child.pid} ended before printing ${pattern}: ${text}`));
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", onData);
    child.once("exit", onExit);
  });
}

// A traffic server's "shmid=<id> semids=<a>,<b>" line.
export async function segmentOf(child) {
  const match = await lineOf(child, /shmid=(\d+) semids=(\d+),(\d+)\n/);
  return { shmid: Number(match[1]), semids: [Number(match[2]), Number(match[3])] };
}

// The project's test server (threaded Apache 2 model: one worker process
// with two threads and a monitor thread) with the Apache 2 shim preloaded,
// on a loopback port, in a server root of its own below `dir`.
export async function startTestServer({ server, shim, dir, agentDir, port, log }) {
  const root = path.join(dir, "server-root");
  fs.mkdirSync(path.join(root, "conf"), { recursive: true });
  fs.mkdirSync(path.join(root, "logs"), { recursive: true });
  fs.writeFileSync(
    path.join(root, "conf", "httpd.conf"),
    `Listen 127.0.0.1:${port}\nMaxClients 8\n`,
  );
  fs.writeFileSync(path.join(root, "logs", ".vostrel_info"), "worker\n");
  const child = start(
    server,
    ["--type", "3", "--root", root, "--http", String(port), "--workers", "1", "--threads", "2"],
    {
      env: {
        LD_PRELOAD: shim,
        WEB_SERVER: "apache",
        WEB_SERVER_ROOT: root,
        VOSTREL_AGENT_DIR: agentDir,
        NUM_SEMAPHORES: "2",
      },
      log,
    },
  );
  await lineOf(child, /ready\n/);
  return child;
}

// One request with its own connection; answers the status.
export function request(port, host, target) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request(
      {
        host: "127.0.0.1",
        port,
        path: target,
        headers: { Host: host, Connection: "close" },
        agent: false,
      },
      (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      },
    );
    outgoing.on("error", reject);
    outgoing.end();
  });
}

// What a server killed hard leaves behind: its segment, semaphores, descriptor file.
export function removeLeftovers(segment, descriptor) {
  if (!segment) return;
  for (const args of [
    ["-m", String(segment.shmid)],
    ...segment.semids.map((id) => ["-s", String(id)]),
  ]) {
    try {
      execFileSync("ipcrm", args, { stdio: "ignore" });
    } catch {
      // already gone
    }
  }
  fs.rmSync(descriptor, { force: true });
}

export function descriptorPath(agentDir, pid) {
  return path.join(agentDir, "config", `havrix.${pid}`);
}
