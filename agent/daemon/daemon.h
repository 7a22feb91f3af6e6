// daemon.h -- `vostrel agent`: the daemon loop.
//
// It prepares the agent directory, loads the configuration, serves HTTP,
// watches the config directory with inotify (new descriptor files are seen
// at once), consumes every `interval` seconds (by default the configuration's
// flush_interval, so that each consumption finds about one flush of every
// process), reloads the configuration on SIGHUP and ends on SIGTERM/SIGINT.
#pragma once

#include <string>

namespace vostrel::agent {

struct DaemonOptions {
  std::string configPath;  // empty: publish nothing, only read
  std::string listen = "127.0.0.1:9787";
  std::string agentDir;    // empty: agentDirectory()
  double interval = 0;     // seconds; 0: the configuration's flush_interval
  double rateWindow = 30;  // seconds
  int bucketWaitMs = 1000;
  // TLS and users of the HTTP API; empty: the configuration's web_config_file.
  std::string webConfigPath;
};

// The exit status of a daemon that another agent (or program) stands in the way of: its agent
// directory is held by another agent, or its address is in use.
inline constexpr int kExitTaken = 3;

// Runs until SIGTERM or SIGINT; answers the exit status (0, kExitTaken when the agent directory
// or the address is taken, 1 on any other failure).
int runDaemon(const DaemonOptions& options);

}  // namespace vostrel::agent
