// api_json.cc -- rendering the views as JSON, and reading stats back.
#include "agent/export/api_json.h"

#include <string>

#include "agent/figures/figure_table.h"
#include "agent/figures/quantile.h"

namespace vostrel::agent {
namespace {

using nlohmann::json;

// An absent value becomes an explicit null, so its key stays in the answer and a reader can tell
// "not known" from 0.
json optional(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// Zero or negative `whole` gives no ratio instead of a division by zero: 3 errors in 12 requests
// give 0.25, 0 errors in 0 requests give nullopt, shown as null.
std::optional<double> ratio(double part, int64_t whole) {
  if (whole <= 0) return std::nullopt;
  return part / static_cast<double>(whole);
}

// The table entry's member pointers pick the field: `whole` if set, otherwise `seconds`, which is
// then followed untested. An entry printed through here must therefore have one of the two.
json valueJson(const FigureInfo& figure, const Figures& f) {
  return figure.whole ? json(f.*figure.whole) : json(f.*figure.seconds);
}

// Both the writers and ratesFrom build the key here, so the two directions cannot drift apart: the
// key "requests" would become "requests_per_second".
std::string rateKey(const FigureInfo& figure) { return std::string(figure.key) + "_per_second"; }

json totalsJson(const Figures& f, Level level) {
  json t;
  for (const auto& figure : kFigureTable) {
    // `levels` is a bit mask, so one table entry can appear at several levels.
    if (figure.kind == Kind::kCounter && (figure.levels & level)) {
      t[figure.key] = valueJson(figure, f);
    }
  }
  return t;
}

json ratesJson(const Rates& r, Level level) {
  json j;
  j["span_seconds"] = r.span;
  for (const auto& figure : kFigureTable) {
    if (figure.rate && (figure.levels & level)) j[rateKey(figure)] = r.*figure.rate;
  }
  // These five cover the rate window, while figuresInto writes an error ratio and a mean of the
  // same names one level up, taken from the totals.
  j["error_ratio"] = optional(r.errorRatio);
  j["mean_response_time_seconds"] = optional(r.meanResponseTime);
  j["p50_seconds"] = optional(r.p50);
  j["p95_seconds"] = optional(r.p95);
  j["p99_seconds"] = optional(r.p99);
  return j;
}

// The response times since the start: how many, their sum and the quantiles.
json durationJson(const Histogram& h) {
  // The histogram's buckets are not written, so quantiles cannot be recomputed from this JSON; a
  // reader gets back the count and the sum.
  return {{"count", h.count},
          {"sum_seconds", h.sum},
          {"p50_seconds", optional(histogramQuantile(0.5, h))},
          {"p95_seconds", optional(histogramQuantile(0.95, h))},
          {"p99_seconds", optional(histogramQuantile(0.99, h))}};
}

// What every level (server, site, category) carries.
void figuresInto(json& j, const Figures& f, const Rates& r, Level level) {
  // Keys are added to `j` without clearing it, so the name or server head the caller put there
  // first survives.
  j["totals"] = totalsJson(f, level);
  j["rates"] = ratesJson(r, level);
  j["error_ratio"] = optional(ratio(static_cast<double>(f.errors), f.requests));
  j["mean_response_time_seconds"] = optional(meanResponseTime(f, level));
  j["duration"] = durationJson(f.duration);
  for (const auto& figure : kFigureTable) {
    // Gauges go directly into `j`, not under "totals". noSiteJson and figuresFrom choose the place
    // by the same test, so the three must change together.
    if (figure.kind == Kind::kGauge && (figure.levels & level)) {
      j[figure.key] = valueJson(figure, f);
    }
  }
}

// What no site counted, at a site's keys; a figure it has no share of (the response times and
// pending requests the server sums from its sites' categories) is null.
json noSiteJson(const SiteView& noSite) {
  json j;
  figuresInto(j, noSite.totals, noSite.rates, kSite);
  for (const auto& figure : kFigureTable) {
    if (countedWithoutSite(figure) || !(figure.levels & kSite)) continue;
    json& at = figure.kind == Kind::kCounter ? j["totals"] : j;
    // The check matters because operator[] on a mutable object would create a missing key, adding
    // a null for a figure that figuresInto never wrote.
    if (at.contains(figure.key)) at[figure.key] = nullptr;
  }
  return j;
}

// An object of figures with its null figures left out, as figuresFrom reads them as 0.
json withoutNulls(json j) {
  // The empty string stands for the object itself, the other entry for its nested "totals". Nulls
  // inside "rates" are left alone, since optionalFrom handles them.
  for (const char* part : {"", "totals"}) {
    json& at = *part ? j[part] : j;
    if (!at.is_object()) continue;
    // erase() returns the iterator after the removed element, so the loop advances in its body;
    // stepping in the header as well would skip elements.
    for (auto it = at.begin(); it != at.end();) it = it->is_null() ? at.erase(it) : std::next(it);
  }
  return j;
}

// Starting from json::array() makes a server without endpoints show [] and not null.
json endpointsJson(const Descriptor& d) {
  json list = json::array();
  for (const auto& e : d.endpoints) list.push_back({{"address", e.address}, {"port", e.port}});
  return list;
}

// The part shared by the servers and stats answers. "up" is derived from the state and is true for
// kAlive alone, so statsFromJson reads "state" and ignores "up".
json serverHead(const ServerView& s) {
  return {{"server", s.name},
          {"pid", s.descriptor.pid},
          {"family", s.family},
          {"server_type", s.descriptor.family},
          {"root", s.root},
          {"tls", s.descriptor.tls},
          {"state", serverStateName(s.state)},
          {"up", s.state == ServerState::kAlive},
          {"endpoints", endpointsJson(s.descriptor)},
          {"shmid", s.descriptor.shmid},
          {"buckets", s.descriptor.structures},
          {"config_version", s.configVersion},
          {"carries_config", s.carriesConfig},
          {"descriptor", s.descriptor.path},
          {"first_seen", s.firstSeen},
          {"last_consumed", s.lastConsumed}};
}

bool wanted(const ServerView& s, std::optional<int> only) {
  return !only || s.descriptor.pid == *only;
}

// The figures in a point are the sample's own values, while rates, ratios and quantiles describe
// the stretch since `previous`. The first sample has no predecessor and gets a default Rates.
json pointJson(const Sample* previous, const Sample& sample, Level level) {
  const Figures& f = sample.figures;
  Rates r = previous ? ratesBetween(*previous, sample, level) : Rates{};
  json p = {{"t", sample.time},
            {"error_ratio", optional(r.errorRatio)},
            {"mean_response_time_seconds", optional(r.meanResponseTime)},
            {"p50_seconds", optional(r.p50)},
            {"p95_seconds", optional(r.p95)},
            {"p99_seconds", optional(r.p99)}};
  for (const auto& figure : kFigureTable) {
    if (figure.historyLevels & level) p[figure.key] = valueJson(figure, f);
    // Unlike ratesJson this does not test `figure.rate`, so a table entry with a history rate
    // level must also have a rate member. Value and rate may both be present, as their keys differ
    // by the suffix.
    if (figure.historyRateLevels & level) p[rateKey(figure)] = r.*figure.rate;
  }
  return p;
}

json pointsJson(const std::vector<Sample>& samples, Level level) {
  json list = json::array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // There are as many points as samples: with samples at 0, 10 and 20 seconds, the second
    // point's rates span 0 to 10 and the third's 10 to 20.
    list.push_back(pointJson(i ? &samples[i - 1] : nullptr, samples[i], level));
  }
  return list;
}

// The reverse of figuresInto. A missing "totals" throws, a missing figure reads as 0, but a figure
// present as null makes value() throw, which is why "no_site" passes through withoutNulls first.
Figures figuresFrom(const json& j) {
  Figures f;
  const json& totals = j.at("totals");
  for (const auto& figure : kFigureTable) {
    if (figure.histogram) continue;  // only its count and sum are in the JSON, below
    const json& from = figure.kind == Kind::kCounter ? totals : j;
    if (figure.whole) {
      // value() returns the type of its default, so int64_t{0} keeps large counters whole where a
      // plain 0 would read them as int.
      f.*figure.whole = from.value(figure.key, int64_t{0});
    } else {
      f.*figure.seconds = from.value(figure.key, 0.0);
    }
  }
  // Enough of the histogram for the mean response time; its buckets are not in the JSON.
  if (const auto it = j.find("duration"); it != j.end() && it->is_object()) {
    f.duration.count = it->value("count", uint64_t{0});
    f.duration.sum = it->value("sum_seconds", 0.0);
  }
  return f;
}

std::optional<double> optionalFrom(const json& j, const char* key) {
  // The contains() test must come first: operator[] on a const json requires the key to exist.
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<double>();
}

Rates ratesFrom(const json& j) {
  Rates r;
  const json& x = j.at("rates");
  r.span = x.value("span_seconds", 0.0);
  for (const auto& figure : kFigureTable) {
    if (figure.rate) r.*figure.rate = x.value(rateKey(figure), 0.0);
  }
  r.errorRatio = optionalFrom(x, "error_ratio");
  r.meanResponseTime = optionalFrom(x, "mean_response_time_seconds");
  r.p50 = optionalFrom(x, "p50_seconds");
  r.p95 = optionalFrom(x, "p95_seconds");
  r.p99 = optionalFrom(x, "p99_seconds");
  return r;
}

// A state word our daemon does not write means the answer is not our daemon's: the caller
// falls back to reading the segments, as for any other malformed answer.
ServerState stateFrom(const json& server) {
  const std::string name = server.at("state").get<std::string>();
  if (auto state = serverStateNamed(name)) return *state;
  // other_error derives from json::exception, so one catch covers this and the errors at() and
  // get() throw for a missing or mistyped state.
  throw json::other_error::create(501, "unknown server state \"" + name + "\"", &server);
}

}  // namespace

// A pid that matches no server gives an empty "servers" list, not an error; the stats and history
// answers behave alike.
json serversJson(const StatsView& view, std::optional<int> onlyServer) {
  json list = json::array();
  for (const auto& s : view.servers) {
    if (wanted(s, onlyServer)) list.push_back(serverHead(s));
  }
  return {{"api_version", 1},
          {"generated_at", view.generatedAt},
          {"source", view.source},
          {"servers", list}};
}

json statsJson(const StatsView& view, std::optional<int> onlyServer) {
  json list = json::array();
  for (const auto& s : view.servers) {
    if (!wanted(s, onlyServer)) continue;
    json server = serverHead(s);
    figuresInto(server, s.totals, s.rates, kServer);
    json sites = json::array();
    for (const auto& site : s.sites) {
      json sj = {{"site", site.name}};
      figuresInto(sj, site.totals, site.rates, kSite);
      json categories = json::array();
      for (const auto& category : site.categories) {
        json cj = {{"category", category.name}};
        figuresInto(cj, category.totals, category.rates, kCategory);
        categories.push_back(std::move(cj));
      }
      sj["categories"] = std::move(categories);
      sites.push_back(std::move(sj));
    }
    server["sites"] = std::move(sites);
    // Kept beside "sites" and not in it, so a reader walking the sites does not take it for one of
    // them.
    server["no_site"] = noSiteJson(s.noSite);
    list.push_back(std::move(server));
  }
  return {{"api_version", 1},
          {"generated_at", view.generatedAt},
          {"source", view.source},
          {"interval_seconds", view.interval},
          {"rate_window_seconds", view.rateWindow},
          {"servers", list}};
}

json historyJson(const HistoryView& view, std::optional<int> onlyServer) {
  json list = json::array();
  for (const auto& s : view.servers) {
    // The history view holds the pid itself, with no descriptor, so wanted() cannot be used here.
    if (onlyServer && s.pid != *onlyServer) continue;
    json sites = json::array();
    for (const auto& site : s.sites) {
      sites.push_back({{"site", site.name}, {"points", pointsJson(site.samples, kSite)}});
    }
    list.push_back(
        {{"server", s.server}, {"points", pointsJson(s.samples, kServer)}, {"sites", sites}});
  }
  return {{"api_version", 1},
          {"generated_at", view.generatedAt},
          {"window_seconds", view.window},
          {"servers", list}};
}

// Fields read with at() are required: "servers", each server's pid and state, and "totals" and
// "rates" at server, site and category level. The rest fall back to defaults, so an answer lacking
// them is still accepted.
StatsView statsFromJson(const json& j) {
  StatsView view;
  view.generatedAt = j.value("generated_at", 0.0);
  view.source = j.value("source", std::string("agent"));
  view.interval = j.value("interval_seconds", 0.0);
  view.rateWindow = j.value("rate_window_seconds", 0.0);
  for (const auto& sj : j.at("servers")) {
    ServerView s;
    s.descriptor.pid = sj.at("pid").get<int>();
    s.name = sj.value("server", std::string());
    s.family = sj.value("family", std::string());
    s.root = sj.value("root", std::string());
    s.descriptor.family = sj.value("server_type", std::string());
    s.descriptor.tls = sj.value("tls", std::string("bytes"));
    // The default is -1 because 0 is a valid shared memory id.
    s.descriptor.shmid = sj.value("shmid", -1);
    s.descriptor.structures = sj.value("buckets", 0);
    s.descriptor.path = sj.value("descriptor", std::string());
    for (const auto& e : sj.value("endpoints", json::array())) {
      s.descriptor.endpoints.push_back({e.value("address", std::string()), e.value("port", 0)});
    }
    s.state = stateFrom(sj);
    s.configVersion = sj.value("config_version", 0);
    s.carriesConfig = sj.value("carries_config", false);
    s.firstSeen = sj.value("first_seen", 0.0);
    s.lastConsumed = sj.value("last_consumed", 0.0);
    s.totals = figuresFrom(sj);
    s.rates = ratesFrom(sj);
    for (const auto& site : sj.value("sites", json::array())) {
      SiteView sv;
      sv.name = site.value("site", std::string());
      sv.totals = figuresFrom(site);
      sv.rates = ratesFrom(site);
      for (const auto& c : site.value("categories", json::array())) {
        sv.categories.push_back({c.value("category", std::string()), figuresFrom(c), ratesFrom(c)});
      }
      s.sites.push_back(std::move(sv));
    }
    if (const auto it = sj.find("no_site"); it != sj.end() && it->is_object()) {
      // Works on a copy, leaving the caller's JSON as it was. Figures that were null come back as
      // 0, so the view no longer shows which ones had no share.
      const json noSite = withoutNulls(*it);
      s.noSite.totals = figuresFrom(noSite);
      s.noSite.rates = ratesFrom(noSite);
    }
    view.servers.push_back(std::move(s));
  }
  return view;
}

}  // namespace vostrel::agent
