// stats_view.h -- the figures the agent shows, in one structure that the JSON
// API, the Prometheus text and the terminal tables are all rendered from.
#pragma once

#include <string>
#include <vector>

#include "agent/figures/history.h"
#include "agent/figures/totals.h"
#include "agent/identity/descriptor.h"
#include "agent/identity/server_state.h"

namespace vostrel::agent {

struct CategoryView {
  std::string name;
  Figures totals;
  Rates rates;
};

struct SiteView {
  std::string name;
  Figures totals;
  Rates rates;
  std::vector<CategoryView> categories;
};

struct ServerView {
  std::string name;    // the `server` label: configured or derived (server_identity.h)
  std::string family;  // the real family ("apache2-event"); the descriptor keeps Server_Type
  std::string root;    // the server root, when `vostrel run` recorded it
  Descriptor descriptor;
  ServerState state = ServerState::kStopped;
  int configVersion = 0;
  bool carriesConfig = false;  // carries the agent's configuration
  double firstSeen = 0;
  double lastConsumed = 0;
  Figures totals;
  Rates rates;
  std::vector<SiteView> sites;
  // What no site counted (noSiteFigures): nameless, without categories.
  SiteView noSite;
};

struct StatsView {
  double generatedAt = 0;
  std::string source;     // "agent": consumed totals; "segments": unconsumed bucket contents
  double interval = 0;    // seconds between consumptions
  double rateWindow = 0;  // seconds the rates span at most
  std::vector<ServerView> servers;
};

struct SeriesView {
  std::string name;
  std::vector<Sample> samples;
};

struct ServerHistory {
  std::string server;  // the server's name, as in the stats
  int pid = 0;
  std::vector<Sample> samples;
  std::vector<SeriesView> sites;
};

struct HistoryView {
  double generatedAt = 0;
  double window = 0;  // seconds kept
  std::vector<ServerHistory> servers;
};

}  // namespace vostrel::agent
