// daemon.cc -- the agent's main loop: a Daemon set up once, then driven by its signals, its
// config directory's changes and the consumption ticks.
#include "agent/daemon/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string_view>

#include "agent/config/agent_dirs.h"
#include "agent/config/config_file.h"
#include "agent/daemon/agent_lock.h"
#include "agent/daemon/server_registry.h"
#include "agent/export/http_api.h"
#include "agent/export/self_metrics.h"
#include "agent/files/access_check.h"
#include "agent/web/web_access.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

// A stopped server stays in /metrics (vostrel_up 0, its last totals) this long: longer than
// the 5 minutes VostrelServerStoppedReporting waits, so that it fires however the server ended.
constexpr double kKeepWithdrawnSeconds = 900;
constexpr double kHandOverRecheckSeconds = 0.05;

double wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// One line on standard error: the time in UTC to the millisecond, the level, then the text,
// e.g. "2027-01-04T10:05:01.234Z warning vostrel: ...". A text that begins with "error: " or
// "warning: " has that level (the prefix leaves the text), any other is info. Under systemd's
// journal (JOURNAL_STREAM set) the line begins with the level's syslog priority too, which the
// journal takes for the entry's.
void log(const std::string& line) {
  struct Level {
    const char* prefix;
    const char* name;
    const char* priority;
  };
  constexpr Level kLevels[] = {{"error: ", "error", "<3>"}, {"warning: ", "warning", "<4>"}};
  std::string_view text = line;
  const char* name = "info";
  const char* priority = "<6>";
  for (const Level& level : kLevels) {
    if (text.starts_with(level.prefix)) {
      text.remove_prefix(std::strlen(level.prefix));
      name = level.name;
      priority = level.priority;
    }
  }
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::cerr << (journal ? priority : "") << stamp << " " << name << " vostrel: " << text
            << std::endl;
}

// Tells systemd (Type=notify) what the daemon is doing; nothing without NOTIFY_SOCKET.
void notify(const std::string& state) { sd_notify(0, state.c_str()); }

std::unique_ptr<ConfigInfo> blockOf(const AgentConfig& config) {
  auto block = std::make_unique<ConfigInfo>();
  buildConfigBlock(config, *block);
  return block;
}

SegmentMakers segmentMakersOf(const AgentConfig& config) {
  if (!config.serverUsers) return defaultSegmentMakers();
  return SegmentMakers{*config.serverUsers};
}

// Everything the loop keeps between events. Runs on the one thread that calls run(); the HTTP
// threads see only the snapshots it publishes.
class Daemon {
 public:
  explicit Daemon(const DaemonOptions& options) : options_(options) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The agent directory, the configuration, the watches, the HTTP server and a first reading;
  // false (the failure logged) when the daemon cannot run.
  bool setUp() { return loadSettings() && openWatches() && startServing(); }

  // Until SIGTERM or SIGINT (or a failing poll); answers the exit status.
  int run();

  // The exit status of a failed setUp: kExitTaken when another holds the agent directory or
  // the address, else 1.
  int failureStatus() const { return failureStatus_; }

  // SIGHUP reloads the configuration; any other signal of the set ends the loop.
  void onSignal(uint32_t signo);
  // A descriptor file came, changed or went: the registry follows at once.
  void onDirectoryChange();
  // A consumption is due.
  void onTick();

 private:
  bool loadSettings();
  bool openWatches();
  bool startServing();
  void reloadConfig();
  void publishSnapshot();

  const DaemonOptions& options_;
  std::string agentDir_;
  AgentConfig config_;
  double interval_ = 0;
  std::string host_;
  int port_ = 0;
  int signalFd_ = -1;
  int watchFd_ = -1;
  std::unique_ptr<ApiServer> api_;  // declared first: outlives the registry
  std::string scheme_ = "http";
  std::unique_ptr<ServerRegistry> registry_;  // once the HTTP server is bound
  double next_ = 0;                           // monotonic time of the next consumption
  bool running_ = true;
  SelfFigures self_;
  int lockFd_ = -1;  // the agent directory's lock, held for the daemon's life
  int failureStatus_ = 1;
};

bool Daemon::loadSettings() {
  agentDir_ = options_.agentDir.empty() ? agentDirectory() : options_.agentDir;
  std::vector<std::string> warnings;
  std::string why;
  if (!prepareAgentDirectory(agentDir_, warnings, &why)) {
    log("error: " + why);
    return false;
  }
  for (const auto& warning : warnings) log("warning: " + warning);
  switch (takeAgentLock(agentDir_, options_.listen, &lockFd_, &why)) {
    case AgentLockResult::kTaken:
      break;
    case AgentLockResult::kHeld:
      failureStatus_ = kExitTaken;
      log(why);
      return false;
    case AgentLockResult::kFailed:
      log(why);
      return false;
  }
  if (!options_.configPath.empty()) {
    try {
      config_ = loadConfig(options_.configPath);
    } catch (const ConfigError& e) {
      log(std::string("error: ") + e.what());
      return false;
    }
  }
  interval_ = options_.interval > 0 ? options_.interval : config_.flushInterval;
  if (!splitListen(options_.listen, host_, port_)) {
    log("error: --listen " + options_.listen + ": expected ADDRESS:PORT");
    return false;
  }
  return true;
}

bool Daemon::openWatches() {
  // The signals go to the loop's signalfd only: block them before any thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  watchFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string configDir = configDirectory(agentDir_);
  if (signalFd_ < 0 || watchFd_ < 0 ||
      inotify_add_watch(watchFd_, configDir.c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                            IN_DELETE_SELF) < 0) {
    std::string why = "cannot watch " + configDir + ": " + std::strerror(errno);
    if (std::string problem = accessProblem(configDir, kMayRead | kMaySearch); !problem.empty()) {
      why += "; " + problem;
    }
    log("error: " + why);
    return false;
  }
  return true;
}

bool Daemon::startServing() {
  std::string why;
  ApiTransport transport;
  try {
    transport = makeApiTransport(
        options_.webConfigPath.empty() ? config_.webConfigFile : options_.webConfigPath, host_);
  } catch (const WebConfigError& e) {
    log(std::string("error: ") + e.what());
    return false;
  }
  for (const auto& warning : transport.warnings) log("warning: " + warning);
  scheme_ = transport.scheme;
  api_ = std::make_unique<ApiServer>(std::move(transport));
  if (!api_->bind(host_, port_, &why)) {
    if (errno == EADDRINUSE) failureStatus_ = kExitTaken;
    log("error: " + why);
    return false;
  }
  RegistryOptions registryOptions;
  registryOptions.bucketWaitMs = options_.bucketWaitMs;
  // A signal that waits (SIGTERM above all) cuts a consumption's waits short.
  registryOptions.hurry = [fd = signalFd_] {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  registryOptions.interval = interval_;
  registryOptions.rateWindow = std::max(options_.rateWindow, interval_);
  // A stopped server's final totals (its workers' exit flushes included) stay readable a while.
  registryOptions.keepWithdrawnSeconds = kKeepWithdrawnSeconds;
  // The shim leaves a withdrawn segment for the agent's return only while this file exists.
  registryOptions.totalsPath = agentDir_ + "/" + files::kTotalsRelative;
  registry_ = std::make_unique<ServerRegistry>(configDirectory(agentDir_), registryOptions, log);
  registry_->setNamings(config_.servers);
  registry_->setSegmentMakers(segmentMakersOf(config_));
  if (!options_.configPath.empty()) registry_->setConfig(blockOf(config_));
  const double start = monotonic();
  registry_->scan(wallClock());
  registry_->consume(wallClock());
  self_.scrapeDuration = monotonic() - start;
  self_.scrapeTime = wallClock();
  self_.scrapes = 1;
  publishSnapshot();
  api_->start();
  log("serving " + scheme_ + "://" + options_.listen + "/metrics; agent directory " + agentDir_ +
      "; consuming every " + seconds(interval_) + " s");
  // Bound and answering: `systemctl start` may return.
  notify("READY=1\nSTATUS=serving " + scheme_ + "://" + options_.listen + "/");
  next_ = monotonic() + interval_;
  return true;
}

int Daemon::run() {
  while (running_) {
    double wait = std::max(0.0, next_ - monotonic());
    // A hand-over waiting for its launcher to end is looked at again soon: no event says when.
    const bool handOver = registry_ && registry_->handOverPending();
    if (handOver) wait = std::min(wait, kHandOverRecheckSeconds);
    struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(std::ceil(std::min(wait, 1.0) * 1000)));
    if (ready < 0 && errno != EINTR) {
      log(std::string("error: poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info {};
      while (read(signalFd_, &info, sizeof info) == sizeof info) onSignal(info.ssi_signo);
    }
    bool changed = false;
    if (fds[1].revents & POLLIN) {
      char events[4096];
      while (read(watchFd_, events, sizeof events) > 0) changed = true;
    }
    if (changed || (handOver && ready == 0)) onDirectoryChange();
    if (monotonic() >= next_) onTick();
  }
  notify("STOPPING=1");
  if (api_) api_->stop();
  close(watchFd_);
  close(signalFd_);
  log("stopped");
  return 0;
}

void Daemon::onSignal(uint32_t signo) {
  if (signo != SIGHUP) {
    running_ = false;
  } else if (!options_.configPath.empty()) {
    reloadConfig();
  }
}

void Daemon::reloadConfig() {
  notify("RELOADING=1");
  try {
    config_ = loadConfig(options_.configPath);
  } catch (const ConfigError& e) {
    log("warning: " + std::string(e.what()) + " (keeping the previous configuration)");
    notify("READY=1");
    return;
  }
  registry_->setConfig(blockOf(config_));
  registry_->setNamings(config_.servers);
  registry_->setSegmentMakers(segmentMakersOf(config_));
  log("configuration reloaded from " + options_.configPath);
  notify("READY=1");
  if (options_.interval > 0 || config_.flushInterval == interval_) return;
  // Consumptions keep in step with the servers' new flushes.
  interval_ = config_.flushInterval;
  registry_->setInterval(interval_, std::max(options_.rateWindow, interval_));
  next_ = std::min(next_, monotonic() + interval_);
  log("consuming every " + seconds(interval_) + " s");
}

void Daemon::onDirectoryChange() {
  registry_->scan(wallClock());
  publishSnapshot();
}

void Daemon::onTick() {
  const double start = monotonic();
  registry_->scan(wallClock());
  registry_->consume(wallClock());
  self_.scrapeDuration = monotonic() - start;
  self_.scrapeTime = wallClock();
  ++self_.scrapes;
  publishSnapshot();
  next_ += interval_;
  if (next_ < monotonic()) next_ = monotonic() + interval_;
}

void Daemon::publishSnapshot() {
  double now = wallClock();
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->stats = registry_->stats(now);
  snapshot->history = registry_->history(now);
  snapshot->metrics.legacy = config_.legacyMetrics;
  self_.scrapeErrors = registry_->problemCount();
  snapshot->self = self_;
  snapshot->metrics.host = hostLabel(config_.host);
  api_->publish(std::move(snapshot));
}

}  // namespace

int runDaemon(const DaemonOptions& options) {
  Daemon daemon(options);
  if (!daemon.setUp()) return daemon.failureStatus();
  return daemon.run();
}

}  // namespace vostrel::agent
