// daemon.cc -- the agent's main loop.
#include "agent/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "agent/agent_dirs.h"
#include "agent/config_file.h"
#include "agent/http_api.h"
#include "agent/server_registry.h"
#include "agent/web_access.h"

namespace vostrel::agent {

namespace {
constexpr double kKeepWithdrawnSeconds = 300;
}  // namespace
namespace {

// Stamps what the registry reads and reports. This clock can be set back or forward, so the loop
// times its ticks with monotonic() instead.
double wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// %g drops needless zeros: 60.0 prints as "60", 0.5 as "0.5".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

void log(const std::string& line) { std::cerr << "vostrel: " << line << std::endl; }

std::unique_ptr<ConfigInfo> blockOf(const AgentConfig& config) {
  auto block = std::make_unique<ConfigInfo>();
  buildConfigBlock(config, *block);
  return block;
}

}  // namespace

// Sets up in a fixed order, then loops over signals, directory changes and consumption ticks. A
// failed setup step is logged and answers 1; once the loop has been entered the answer is 0, even
// when a failing poll ended it.
int runDaemon(const DaemonOptions& options) {
  const std::string agentDir = agentDirectory();
  std::vector<std::string> warnings;
  std::string why;
  if (!prepareAgentDirectory(agentDir, warnings, &why)) {
    log(why);
    return 1;
  }
  for (const auto& warning : warnings) log("warning: " + warning);

  AgentConfig config;
  if (!options.configPath.empty()) {
    try {
      config = loadConfig(options.configPath);
    } catch (const ConfigError& e) {
      log(e.what());
      return 1;
    }
  }
  // A positive option overrides the file for the whole run: the reload below then leaves the
  // interval alone.
  double interval = options.interval > 0 ? options.interval : config.flushInterval;
  std::string host;
  int port = 0;
  if (!splitListen(options.listen, host, port)) {
    log("--listen " + options.listen + ": expected ADDRESS:PORT");
    return 1;
  }

  // The signals go to the loop's signalfd only: block them before any thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Unblocked, SIGTERM, SIGINT and SIGHUP would take their default action and end the process
  // instead of waiting in the signalfd. Threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  int watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string configDir = configDirectory(agentDir);
  // The watch is in place before the first scan, so a file that arrives during the setup still
  // raises an event for the loop.
  if (signalFd < 0 || watchFd < 0 ||
      inotify_add_watch(watchFd, configDir.c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                            IN_DELETE_SELF) < 0) {
    log("cannot watch " + configDir + ": " + std::strerror(errno));
    return 1;
  }

  ApiTransport transport;
  try {
    transport = makeApiTransport(
        options.webConfigPath.empty() ? config.webConfigFile : options.webConfigPath, host);
  } catch (const WebConfigError& e) {
    log(e.what());
    return 1;
  }
  for (const auto& warning : transport.warnings) log("warning: " + warning);
  // Copied now because the transport is moved into the server on the next line.
  const std::string scheme = transport.scheme;
  ApiServer api(std::move(transport));
  if (!api.bind(host, port, &why)) {
    log(why);
    return 1;
  }
  RegistryOptions registryOptions;
  registryOptions.bucketWaitMs = options.bucketWaitMs;
  registryOptions.interval = interval;
  // The window never gets shorter than one interval; the reload keeps to the same rule.
  registryOptions.rateWindow = std::max(options.rateWindow, interval);
  // A stopped server's final totals (its workers' exit flushes included) stay readable a while.
  registryOptions.keepWithdrawnSeconds = kKeepWithdrawnSeconds;
  ServerRegistry registry(configDir, registryOptions, log);
  if (!options.configPath.empty()) registry.setConfig(blockOf(config));

  // Builds a new snapshot each time and gives it away, so the loop never alters one it has
  // published. Both parts are taken for the same moment.
  auto publishSnapshot = [&] {
    double now = wallClock();
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->stats = registry.stats(now);
    snapshot->history = registry.history(now);
    api.publish(std::move(snapshot));
  };
  // The first reading is published before the API starts, so a snapshot is there from the first
  // request on.
  registry.scan(wallClock());
  registry.consume(wallClock());
  publishSnapshot();
  api.start();
  log("serving " + scheme + "://" + options.listen + "/metrics; agent directory " + agentDir +
      "; consuming every " + seconds(interval) + " s");

  double next = monotonic() + interval;
  bool running = true;
  while (running) {
    double wait = std::max(0.0, next - monotonic());
    struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
    // Rounding up matters: with 0.4 ms left, a cut-off timeout of 0 would make the loop spin until
    // the tick. The wait is capped at 1 s, so with a long interval many passes find nothing to do.
    int ready = poll(fds, 2, static_cast<int>(std::ceil(std::min(wait, 1.0) * 1000)));
    if (ready < 0 && errno != EINTR) {
      log(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info {};
      // Reads until the non-blocking descriptor is empty, since several signals may be waiting.
      while (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP && !options.configPath.empty()) {
          try {
            // loadConfig throws before the assignment, so a bad file leaves config and the
            // registry as they were.
            config = loadConfig(options.configPath);
            registry.setConfig(blockOf(config));
            log("configuration reloaded from " + options.configPath);
            if (options.interval <= 0 && config.flushInterval != interval) {
              // Consumptions keep in step with the servers' new flushes.
              interval = config.flushInterval;
              registry.setInterval(interval, std::max(options.rateWindow, interval));
              // Going from 60 s to 10 s with 45 s left brings the next consumption to 10 s from
              // now. Going from 10 s to 60 s with 4 s left keeps the 4 s.
              next = std::min(next, monotonic() + interval);
              log("consuming every " + seconds(interval) + " s");
            }
          } catch (const ConfigError& e) {
            log(std::string(e.what()) + " (keeping the previous configuration)");
          }
        } else if (info.ssi_signo != SIGHUP) {
          running = false;
        }
      }
    }
    bool changed = false;
    if (fds[1].revents & POLLIN) {
      // The events' content is not looked at: a burst of them leads to one scan of the directory.
      char events[4096];
      while (read(watchFd, events, sizeof events) > 0) changed = true;
    }
    // Only scans and publishes; consumption keeps to its own schedule.
    if (changed) {
      registry.scan(wallClock());
      publishSnapshot();
    }
    if (monotonic() >= next) {
      registry.scan(wallClock());
      registry.consume(wallClock());
      publishSnapshot();
      // Adding to the due time, not to the present, avoids drift. With interval 10 and a tick due
      // at 100, finishing at 103 gives 110. Finishing at 125 gives 135: missed ticks are skipped,
      // not made up in a row.
      next += interval;
      if (next < monotonic()) next = monotonic() + interval;
    }
  }
  api.stop();
  close(watchFd);
  close(signalFd);
  log("stopped");
  return 0;
}

}  // namespace vostrel::agent
