// commands.cc -- servers, show, watch, apply and check.
#include "agent/cli/commands.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "agent/cli/api_client.h"
#include "agent/cli/table_view.h"
#include "agent/config/agent_dirs.h"
#include "agent/config/config_file.h"
#include "agent/config/settings.h"
#include "agent/export/api_json.h"
#include "agent/figures/direct_reader.h"
#include "agent/reading/segment.h"
#include "agent/web/web_access.h"

namespace vostrel::agent {
namespace {

double wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// From the daemon, or with --direct straight from the segments; nullopt with
// the reason in `why` when no daemon answers.
std::optional<StatsView> currentStats(const ViewOptions& options, std::string& why) {
  if (options.direct) {
    return readSegments(configDirectory(agentDirectory()), wallClock(), options.server);
  }
  const Setting api = resolveApi(options.api);
  std::string path = "/api/v1/stats";
  if (options.server) path += "?server=" + std::to_string(*options.server);
  std::string problem;
  if (auto json = fetchJson(api.value, path, 1000, &problem)) {
    try {
      return statsFromJson(*json);
    } catch (const nlohmann::json::exception&) {
      problem = "answered, but not with the agent's statistics";
    }
  }
  why = "no agent answers at " + api.value + " (" + api.origin + "): " + problem +
        ". Start it (systemctl start vostrel-agent), give its address in VOSTREL_API or --api, "
        "or read the segments with --direct";
  return std::nullopt;
}

// Rates of a direct reading, from the previous one (buckets that nobody
// consumes only grow; a drop means someone consumed them).
void addRates(StatsView& now, const StatsView& before) {
  auto between = [&](const Figures& a, const Figures& b) {
    if (b.requests < a.requests) return Rates{};
    return ratesBetween({before.generatedAt, a}, {now.generatedAt, b});
  };
  for (auto& s : now.servers) {
    for (const auto& p : before.servers) {
      if (p.descriptor.pid != s.descriptor.pid) continue;
      s.rates = between(p.totals, s.totals);
      for (auto& site : s.sites) {
        for (const auto& ps : p.sites) {
          if (ps.name == site.name) site.rates = between(ps.totals, site.totals);
        }
      }
    }
  }
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// A direct reading that could not open a descriptor file or the config directory says so
// (with the group this user lacks) instead of a bare "no measured servers". Answers whether
// it found anything to say.
bool reportUnreadable(const StatsView& view, const char* command) {
  if (view.source != "segments") return false;
  std::vector<std::string> skipped;
  listDescriptors(configDirectory(agentDirectory()), &skipped);
  bool any = false;
  for (const auto& reason : skipped) {
    if (reason.find("cannot open") == std::string::npos) continue;  // a file being written
    std::cerr << "vostrel " << command << ": " << reason << "\n";
    any = true;
  }
  return any;
}

}  // namespace

int serversCommand(const ViewOptions& options) {
  std::string why;
  auto stats = currentStats(options, why);
  if (!stats) {
    std::cerr << "vostrel servers: " << why << "\n";
    return 1;
  }
  const StatsView& view = *stats;
  const bool unreadable = reportUnreadable(view, "servers");
  if (options.server && view.servers.empty()) {
    std::cerr << "vostrel servers: no measured server with pid " << *options.server << "\n";
    return 1;
  }
  if (options.json) {
    std::cout << serversJson(view).dump(2) << "\n";
  } else {
    std::cout << serversTable(view);
  }
  return unreadable && view.servers.empty() ? 1 : 0;
}

int showCommand(const ViewOptions& options) {
  std::string why;
  auto stats = currentStats(options, why);
  if (!stats) {
    std::cerr << "vostrel show: " << why << "\n";
    return 1;
  }
  const StatsView& view = *stats;
  const bool unreadable = reportUnreadable(view, "show");
  if (options.server && view.servers.empty()) {
    std::cerr << "vostrel show: no measured server with pid " << *options.server << "\n";
    return 1;
  }
  if (options.json) {
    std::cout << statsJson(view).dump(2) << "\n";
  } else {
    std::cout << statsTable(view);
  }
  return unreadable && view.servers.empty() ? 1 : 0;
}

int watchCommand(const ViewOptions& options, double seconds, int count) {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::optional<StatsView> previous;
  const bool terminal = isatty(1);
  bool answered = true;
  for (int round = 0; !interrupted && (count <= 0 || round < count); ++round) {
    if (round > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (!interrupted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (interrupted) break;
    }
    std::string why;
    auto stats = currentStats(options, why);
    answered = stats.has_value();
    if (!stats && round == 0) {
      std::cerr << "vostrel watch: " << why << "\n";
      return 1;
    }
    if (stats && stats->source == "segments" && previous) addRates(*stats, *previous);
    std::string text = stats ? statsTable(*stats) : why + " (asking again)\n";
    if (terminal) std::cout << "\x1b[H\x1b[2J";
    std::time_t t = stats ? static_cast<std::time_t>(stats->generatedAt) : std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::cout << "vostrel watch  " << stamp << "  (every " << seconds << " s; Ctrl-C ends)\n\n"
              << text << std::flush;
    if (stats) previous = std::move(stats);
  }
  return answered ? 0 : 1;
}

int checkCommand(const std::string& file) {
  try {
    AgentConfig config = loadConfig(file);
    std::size_t categories = 0, patterns = 0;
    for (const auto& site : config.sites) {
      categories += site.categories.size();
      for (const auto& c : site.categories) patterns += c.patterns.size();
    }
    std::cout << file << ": valid: " << config.sites.size() << " sites, " << categories
              << " categories, " << patterns << " patterns, flush_interval " << config.flushInterval
              << " s\n";
    if (!config.webConfigFile.empty()) {
      // Loads the certificate and key as the agent will.
      makeApiTransport(config.webConfigFile, "127.0.0.1");
      WebConfig web = loadWebConfig(config.webConfigFile);
      std::cout << config.webConfigFile << ": valid: " << (web.tls ? "TLS" : "no TLS") << ", "
                << web.users.size() << " basic auth users\n";
    }
    return 0;
  } catch (const WebConfigError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const ConfigError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

int applyCommand(const std::string& file, std::optional<int> server) {
  AgentConfig config;
  try {
    config = loadConfig(file);
  } catch (const ConfigError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  auto block = std::make_unique<ConfigInfo>();
  buildConfigBlock(config, *block);
  const std::string configDir = configDirectory(agentDirectory());
  int published = 0, failed = 0;
  for (const auto& d : listDescriptors(configDir, nullptr)) {
    if (server && d.pid != *server) continue;
    std::string why;
    auto segment = Segment::attach(d, false, &why);
    if (!segment) {
      std::cerr << "vostrel apply: server " << d.pid << ": " << why << "\n";
      ++failed;
      continue;
    }
    if (segment->carries(*block)) {
      std::cout << "server " << d.pid << ": already carries this configuration (version "
                << segment->configVersion() << ")\n";
      ++published;
      continue;
    }
    if (segment->publish(*block) == Segment::Publish::kPublished) {
      std::cout << "server " << d.pid << ": published configuration version "
                << segment->configVersion() << " into segment " << d.shmid << "\n";
      ++published;
    } else {
      std::cerr << "vostrel apply: server " << d.pid << ": segment " << d.shmid
                << " is being withdrawn\n";
      ++failed;
    }
  }
  if (published == 0 && failed == 0) {
    if (server) {
      std::cerr << "vostrel apply: no measured server with pid " << *server << " in " << configDir
                << "\n";
      return 1;
    }
    std::cout << "no measured servers in " << configDir << "\n";
  }
  return failed ? 1 : 0;
}

}  // namespace vostrel::agent
