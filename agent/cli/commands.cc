// commands.cc -- servers, show, watch, apply and check.
#include "agent/cli/commands.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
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

// Runs the subcommands that list, show and watch servers and that check and publish a
// configuration. The viewing commands get their data through currentStats, from a running agent or
// straight from the segments, and hand it to the table or JSON renderers. watchCommand repeats
// this in a loop, keeps the last good reading for redrawing and for the rates of direct readings,
// and learns of signals through flags that the handlers set. applyCommand does not ask the agent:
// it attaches to the segments and publishes into them itself.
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
  // The pid goes along in the request; the commands then take an empty list as an unknown pid.
  if (options.server) path += "?server=" + std::to_string(*options.server);
  std::string problem;
  if (auto json = fetchJson(api.value, path, 1000, &problem)) {
    // Valid JSON may still lack what statsFromJson requires; that ends as a reason in `why`, not
    // as an exception in the command.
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
  auto between = [&](const Figures& a, const Figures& b, Level level) {
    // Counters that fell would give negative rates: from 120 requests to 40 yields a default
    // Rates, from 120 to 150 goes on to ratesBetween.
    if (b.requests < a.requests) return Rates{};
    return ratesBetween({before.generatedAt, a}, {now.generatedAt, b}, level);
  };
  for (auto& s : now.servers) {
    for (const auto& p : before.servers) {
      // Servers are matched by pid and sites by name; one that the earlier reading lacks keeps the
      // rates it came with.
      if (p.descriptor.pid != s.descriptor.pid) continue;
      s.rates = between(p.totals, s.totals, kServer);
      for (auto& site : s.sites) {
        for (const auto& ps : p.sites) {
          if (ps.name == site.name) site.rates = between(ps.totals, site.totals, kSite);
        }
      }
    }
  }
}

// A handler may write only such a type, so the handlers just raise a flag and watchCommand's loop
// does the work.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }
volatile sig_atomic_t resized = 0;
void onResize(int) { resized = 1; }

// The terminal's size, or {0, 0} when standard output is none.
struct Size {
  int columns = 0;
  int rows = 0;
};
Size terminalSize() {
  struct winsize ws {};
  // A terminal that reports zero columns counts as none, so callers have a single case to test.
  if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {};
  return {ws.ws_col, ws.ws_row};
}

// Keys one at a time without echo while it lives, when standard input is a terminal; the
// terminal's settings come back at its end.
class Keys {
 public:
  Keys() {
    // saved_ has to be filled before anything changes; if that fails, on_ stays false and the
    // destructor leaves the terminal alone.
    if (!isatty(0) || tcgetattr(0, &saved_) != 0) return;
    termios raw = saved_;
    // ISIG is left as it was, so Ctrl-C normally still raises SIGINT instead of arriving as a key.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0 a read returns at once, so the waiting is done by poll alone.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    on_ = tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~Keys() {
    if (on_) tcsetattr(0, TCSANOW, &saved_);
  }
  // A copy would put the terminal's settings back a second time, possibly while the first object
  // is still in use.
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Waits up to `ms` for a key; 0 when none came (or a signal came first).
  char wait(int ms) const {
    if (!on_) {
      // The pause is needed without a terminal too, or watchCommand's waiting loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return 0;
    }
    pollfd in{0, POLLIN, 0};
    char key = 0;
    if (poll(&in, 1, ms) > 0 && read(0, &key, 1) == 1) return key;
    return 0;
  }
  bool on() const { return on_; }

 private:
  termios saved_{};
  bool on_ = false;
};

// A direct reading that could not open a descriptor file or the config directory says so
// (with the group this user lacks) instead of a bare "no measured servers". Answers whether
// it found anything to say.
bool reportUnreadable(const StatsView& view, const char* command) {
  if (view.source != "segments") return false;
  std::vector<std::string> skipped;
  listDescriptors(configDirectory(agentDirectory()), &skipped);
  bool any = false;
  for (const auto& reason : skipped) {
    // The test goes by the wording of the reason, so a change to that text in listDescriptors has
    // to be made here too.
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
  // Comes before the test for an unknown pid, so that an unreadable file is named even when that
  // test ends the command.
  const bool unreadable = reportUnreadable(view, "servers");
  if (options.server && view.servers.empty()) {
    std::cerr << "vostrel servers: no measured server with pid " << *options.server << "\n";
    return 1;
  }
  if (options.json) {
    // The replace handler substitutes invalid UTF-8; the default one would throw in the middle of
    // the output.
    std::cout << serversJson(view).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
  } else {
    std::cout << serversTable(view);
  }
  // Unreadable files fail the command only when no server could be listed; a partial list counts
  // as success.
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
    std::cout << statsJson(view).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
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
  struct sigaction resize {};
  resize.sa_handler = onResize;
  sigaction(SIGWINCH, &resize, nullptr);
  // Created after the handlers are in place: an interrupt then ends the loop, and the destructor
  // restores the terminal, which death by the default action would prevent.
  const Keys keys;
  std::optional<StatsView> previous;
  const bool terminal = isatty(1);
  bool answered = true;
  bool quit = false;
  TableLayout layout;
  std::string why;
  // Draws what was read last in the terminal's size: the table fits its width, and rows below
  // its height are left out (said so) rather than scrolled away.
  auto draw = [&] {
    // Works from the last reading and the layout without asking again, so a key or a resize is
    // answered at once.
    const Size size = terminal ? terminalSize() : Size{};
    layout.width = size.columns;
    // Without an answer, the reason in place of the table until the daemon answers again.
    std::string text =
        answered && previous ? statsTable(*previous, layout) : why + " (asking again)\n";
    // The time of the reading, not of the drawing, so it stands still while nobody answers.
    std::time_t t = previous ? static_cast<std::time_t>(previous->generatedAt) : std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::ostringstream top;
    top << "vostrel watch  " << stamp << "  every " << seconds
        << " s  view: " << viewName(layout.view);
    std::ostringstream hints;
    if (keys.on()) hints << "v: next view  q: quit";
    if (shownColumns(layout.width) < allColumns()) {
      hints << (keys.on() ? "  " : "") << shownColumns(layout.width) << " of " << allColumns()
            << " columns fit";
    }
    std::string head = top.str() + "\n" + hints.str();
    if (size.columns > 0) {
      // Each head line is cut to the width: a wrapped one would take a second row that the count
      // below misses.
      std::string fitted;
      std::istringstream lines(head);
      for (std::string line; std::getline(lines, line);) {
        fitted += line.substr(0, static_cast<std::size_t>(size.columns)) + "\n";
      }
      head = fitted;
    } else {
      head += "\n";
    }
    if (size.rows > 0) {
      // Below the head and a blank line, as many rows as leave the last line of the screen free
      // (a line feed there would scroll the head away), one of them for the note of the rest.
      const auto used = std::count(head.begin(), head.end(), '\n') + 1;
      // With 24 rows and a head of two lines, used is 3 and limit is 20. A table of 30 lines then
      // keeps 19, and the note speaks of 11 more. The minimum of 2 leaves one row and the note on
      // a tiny screen.
      const auto limit = std::max<std::ptrdiff_t>(size.rows - 1 - used, 2);
      if (std::count(text.begin(), text.end(), '\n') > limit) {
        std::size_t at = 0;
        // find() cannot fail here, as the text has more line feeds than limit.
        for (std::ptrdiff_t kept = 0; kept < limit - 1; ++kept) at = text.find('\n', at) + 1;
        const auto left =
            std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n');
        text.resize(at);
        text += "(" + std::to_string(left) + " more lines: a taller terminal or v shows them)\n";
      }
    }
    // Home and clear are sent to a terminal only; a pipe or file gets the frames one after
    // another.
    if (terminal) std::cout << "\x1b[H\x1b[2J";
    std::cout << head << "\n" << text << std::flush;
  };
  for (int round = 0; !interrupted && !quit && (count <= 0 || round < count); ++round) {
    // The first round does not wait, so the first reading appears at once.
    if (round > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (!interrupted && !quit && std::chrono::steady_clock::now() < until) {
        // Waiting in slices of 50 ms lets a key, a resize or an interrupt take effect long before
        // the next reading is due.
        const char key = keys.wait(50);
        if (key == 'q' || key == 'Q') quit = true;
        if (key == 'v' || key == 'V') {
          layout.view = nextView(layout.view);
          draw();
        }
        if (resized) {
          // Cleared before drawing, so a resize that arrives during the drawing causes another
          // one.
          resized = 0;
          draw();
        }
      }
      if (interrupted || quit) break;
    }
    auto stats = currentStats(options, why);
    answered = stats.has_value();
    // Only a failed first round ends the command; later ones still have the loop to ask again.
    if (!stats && round == 0) {
      std::cerr << "vostrel watch: " << why << "\n";
      return 1;
    }
    // Has to happen before the move below, while previous still holds the older reading. Answers
    // from the agent bring their own rates.
    if (stats && stats->source == "segments" && previous) addRates(*stats, *previous);
    if (stats) previous = std::move(stats);
    draw();
  }
  return answered ? 0 : 1;
}

int checkCommand(const std::string& file, bool allowEmpty) {
  try {
    AgentConfig config = loadConfig(file);
    if (config.empty && !allowEmpty) {
      std::cerr << file
                << ": empty: no settings and no sites (only blanks and comments); the agent would "
                   "publish nothing. Give --allow-empty if that is meant\n";
      return 1;
    }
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
  // The file is loaded and the block built before a segment is touched, so an invalid file changes
  // nothing.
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
  // Users given in the configuration replace the default makers; they are not added to them.
  const SegmentMakers makers =
      config.serverUsers ? SegmentMakers{*config.serverUsers} : defaultSegmentMakers();
  int published = 0, failed = 0;
  for (const auto& d : listDescriptors(configDir, nullptr)) {
    if (server && d.pid != *server) continue;
    std::string why;
    auto segment = Segment::attach(d, false, &why, makers);
    if (!segment) {
      std::cerr << "vostrel apply: server " << d.pid << ": " << why << "\n";
      ++failed;
      continue;
    }
    // A segment that already has this content is left alone, yet counts as published, so the test
    // after the loop does not take it for no server found.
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
  // Both at zero means that no descriptor matched: an error when a pid was asked for, otherwise
  // just a message and success.
  if (published == 0 && failed == 0) {
    if (server) {
      std::cerr << "vostrel apply: no measured server with pid " << *server << " in " << configDir
                << "\n";
      return 1;
    }
    std::cout << "no measured servers in " << configDir << "\n";
  }
  // The loop goes on past a failing server, so status 1 can come with other servers already
  // updated.
  return failed ? 1 : 0;
}

}  // namespace vostrel::agent
