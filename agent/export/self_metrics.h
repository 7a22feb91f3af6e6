// self_metrics.h -- the agent's figures about itself in /metrics, in the names exporters use:
// vostrel_build_info, the last reading's duration and time, the problems met reading, the
// servers by state, and the agent process's CPU, memory and descriptors (process_*).
#pragma once

#include <cstdint>
#include <string>

#include "agent/figures/stats_view.h"

namespace vostrel::agent {

// What the daemon measures of its own readings ("scrapes" of the descriptor files and segments).
struct SelfFigures {
  double scrapeDuration = 0;  // seconds the last scan and consumption took
  double scrapeTime = 0;      // when it ended, seconds since the epoch; 0: none yet
  uint64_t scrapes = 0;       // readings since the start
  uint64_t scrapeErrors = 0;  // problems met while reading, since the start
};

// The agent process's figures from /proc/self; each is -1 when it cannot be read.
struct ProcessFigures {
  double cpuSeconds = -1;
  double residentBytes = -1;
  double virtualBytes = -1;
  double openFds = -1;
  double maxFds = -1;
  double startTime = -1;  // seconds since the epoch
};
ProcessFigures readProcessFigures();

// The families above, HELP and TYPE lines included; a process figure that cannot be read is left
// out. The version is VOSTREL_VERSION.
std::string selfMetricsText(const SelfFigures& self, const StatsView& view,
                            const ProcessFigures& process);

}  // namespace vostrel::agent
