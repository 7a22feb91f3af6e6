// self_metrics.cc -- the agent's own figures in the Prometheus text format.
#include "agent/export/self_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/export/metrics_text.h"
#include "agent/identity/server_state.h"

#ifndef VOSTREL_VERSION
// Used when the build does not define the version. A definition has to be a string, as it is
// passed to escapeLabel().
#define VOSTREL_VERSION "unknown"
#endif

namespace vostrel::agent {
namespace {

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, const char* name, double value) {
  out.append(name).append(" ").append(number(value)).append("\n");
}

// The system's boot time in seconds since the epoch (btime of /proc/stat), or -1.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = -1;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Only the first word of a line is a key; the rest is skipped, up to 1048576 characters, so
    // that its numbers are not read as keys.
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

// The stat file, the descriptor directory and the limit are read independently: when one fails,
// its figures keep their -1 and the others are still filled.
ProcessFigures readProcessFigures() {
  ProcessFigures p;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the third (state) on.
  if (std::size_t paren = stat.rfind(')'); paren != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    // Counts as proc(5) numbers the fields: 14 and 15 are user and system time in ticks, 22 the
    // start in ticks after boot, 23 the virtual size in bytes, 24 the resident size in pages.
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
      if (i == 22) start = std::stod(field);
      if (i == 23) vsize = std::stod(field);
      if (i == 24) {
        rss = std::stod(field);
        break;
      }
    }
    // With 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
    p.cpuSeconds = (utime + stime) / ticks;
    p.virtualBytes = vsize;
    p.residentBytes = rss * static_cast<double>(sysconf(_SC_PAGESIZE));
    // A boot time of 1700000000 and a start at tick 12345, at 100 a second, give 1700000123.45.
    // Without a boot time the start stays -1.
    if (double boot = bootTime(); boot >= 0) p.startTime = boot + start / ticks;
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    int count = 0;
    while (struct dirent* entry = readdir(fds)) {
      // Leaves out "." and ".."; the descriptors' own entries are numbers.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    p.openFds = count - 1;  // less the one this listing holds open
  }
  struct rlimit limit {};
  // An unlimited process has no number to report, so maxFds stays -1 and its family is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    p.maxFds = static_cast<double>(limit.rlim_cur);
  }
  return p;
}

std::string selfMetricsText(const SelfFigures& self, const StatsView& view,
                            const ProcessFigures& process) {
  std::string out;
  family(out, "vostrel_build_info", "gauge", "The agent's version (1 for the running agent).");
  out += "vostrel_build_info{version=\"" + escapeLabel(VOSTREL_VERSION) + "\"} 1\n";

  family(out, "vostrel_scrape_duration_seconds", "gauge",
         "Seconds the agent's last reading of the descriptor files and segments took.");
  sample(out, "vostrel_scrape_duration_seconds", self.scrapeDuration);
  family(out, "vostrel_last_scrape_timestamp_seconds", "gauge",
         "When the agent's last reading of the segments ended, in seconds since the epoch.");
  // Written even before the first reading has ended, as 0.
  sample(out, "vostrel_last_scrape_timestamp_seconds", self.scrapeTime);
  family(out, "vostrel_scrapes_total", "counter", "Readings of the segments since the start.");
  sample(out, "vostrel_scrapes_total", static_cast<double>(self.scrapes));
  family(out, "vostrel_scrape_errors_total", "counter",
         "Problems met while reading descriptor files, segments and buckets (a file or segment "
         "that could not be used, a bucket left out), each time met; the log names each.");
  sample(out, "vostrel_scrape_errors_total", static_cast<double>(self.scrapeErrors));

  family(out, "vostrel_servers", "gauge",
         "Measured servers the agent knows, by state (a withdrawn one stays listed a while).");
  // Each of these states gets a sample even when no server is in it, so a series drops to 0
  // instead of vanishing. A server in some other state, such as kUnreadable, is counted in none.
  for (ServerState state : {ServerState::kAlive, ServerState::kStopped, ServerState::kWithdrawn}) {
    int n = 0;
    for (const auto& s : view.servers) n += s.state == state ? 1 : 0;
    out += std::string("vostrel_servers{state=\"") + serverStateName(state) + "\"} " +
           std::to_string(n) + "\n";
  }

  // One row per process family, so that a single loop decides whether to write it and keeps its
  // header and sample together.
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    double value;
  };
  const Figure figures[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       process.cpuSeconds},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       process.residentBytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
       process.virtualBytes},
      {"process_open_fds", "gauge", "Number of open file descriptors.", process.openFds},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxFds},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.", process.startTime},
  };
  for (const Figure& f : figures) {
    // Negative means the figure could not be read; 0 is a real value and is written. The test
    // comes before family(), so no header is left without a sample.
    if (f.value < 0) continue;
    family(out, f.name, f.type, f.help);
    sample(out, f.name, f.value);
  }
  return out;
}

}  // namespace vostrel::agent
