// stats_sample.cc -- prints what the agent's API answers for one server with
// one site and one category in which every figure is non-zero and every rate
// and ratio is defined: {"stats": /api/v1/stats, "history": /api/v1/history}.
// The dashboard's and the end-to-end model's tests hold their figure lists
// against it.
#include <cstdio>

#include "agent/export/api_json.h"
#include "agent/figures/figure_table.h"

namespace {

using namespace vostrel::agent;

// Figure i is i + 1 times `scale`: all distinct, none zero.
Figures sampleFigures(int scale) {
  Figures f;
  int i = 1;
  for (const auto& figure : kFigureTable) {
    if (figure.whole) {
      f.*figure.whole = int64_t{i} * scale;
    } else if (figure.seconds) {
      f.*figure.seconds = 0.25 * i * scale;
    }
    ++i;
  }
  // Responses in every bucket, more in the later sample: every quantile of the span is defined.
  for (std::size_t b = 0; b < f.duration.counts.size(); ++b) {
    f.duration.counts[b] = (b + 1) * static_cast<uint64_t>(scale);
    f.duration.count += f.duration.counts[b];
  }
  f.duration.sum = 0.5 * static_cast<double>(f.duration.count);
  return f;
}

}  // namespace

int main() {
  const Sample older{1000, sampleFigures(1)};
  const Sample newer{1010, sampleFigures(2)};
  const Rates rates = ratesBetween(older, newer);

  StatsView stats;
  stats.generatedAt = newer.time;
  stats.source = "agent";
  stats.interval = 5;
  stats.rateWindow = 60;
  ServerView server;
  server.name = "apache2-event:127.0.0.1:8080";
  server.family = "apache2-event";
  server.descriptor.pid = 4242;
  server.descriptor.family = "APACHE";
  server.state = ServerState::kAlive;
  server.totals = newer.figures;
  server.rates = rates;
  server.sites.push_back({"www.example.com", newer.figures, rates, {}});
  server.sites[0].categories.push_back({"images", newer.figures, rates});
  stats.servers.push_back(server);

  HistoryView history;
  history.generatedAt = newer.time;
  history.window = 900;
  history.servers.push_back(
      {server.name, 4242, {older, newer}, {{"www.example.com", {older, newer}}}});

  const nlohmann::json out = {{"stats", statsJson(stats)}, {"history", historyJson(history)}};
  std::puts(out.dump(1).c_str());
  return 0;
}
