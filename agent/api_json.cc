// api_json.cc -- rendering the views as JSON, and reading stats back.
#include "agent/api_json.h"

namespace vostrel::agent {
namespace {

using nlohmann::json;

// Turns the server, site and category views into JSON documents and reads the statistics document
// back into a StatsView. figuresInto writes a totals and a rates object at each level, and
// figuresFrom and ratesFrom read them under the same keys, so a key renamed on one side needs the
// same change on the other. Values that may be undefined travel as null, which optionalFrom turns
// back into an empty optional. The server filter is applied while rendering, so a filter that
// matches nothing gives an empty list, not an error.
json optional(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

std::optional<double> ratio(double part, int64_t whole) {
  // Nothing counted gives no ratio instead of a division by zero: 3 of 12 is 0.25, 0 of 0 becomes
  // null in the JSON.
  if (whole <= 0) return std::nullopt;
  return part / static_cast<double>(whole);
}

json totalsJson(const Figures& f, bool category) {
  json t;
  // Categories leave out connections, received bytes and the status classes; figuresFrom reads the
  // absent keys as 0.
  if (!category) t["connections"] = f.connections;
  t["requests"] = f.requests;
  t["sent_bytes"] = f.sentBytes;
  if (!category) t["received_bytes"] = f.receivedBytes;
  t["errors"] = f.errors;
  t["aborted"] = f.aborted;
  if (!category) {
    t["status_3xx"] = f.status3xx;
    t["status_4xx"] = f.status4xx;
    t["status_5xx"] = f.status5xx;
  }
  t["response_time_seconds"] = f.responseTime;
  t["answered_requests"] = f.answered;
  return t;
}

json ratesJson(const Rates& r, bool category) {
  json j;
  j["span_seconds"] = r.span;
  j["requests_per_second"] = r.requests;
  if (!category) j["connections_per_second"] = r.connections;
  j["sent_bytes_per_second"] = r.sentBytes;
  if (!category) j["received_bytes_per_second"] = r.receivedBytes;
  j["errors_per_second"] = r.errors;
  j["aborted_per_second"] = r.aborted;
  j["error_ratio"] = optional(r.errorRatio);
  j["mean_response_time_seconds"] = optional(r.meanResponseTime);
  return j;
}

// What every level (server, site, category) carries.
void figuresInto(json& j, const Figures& f, const Rates& r, bool category) {
  j["totals"] = totalsJson(f, category);
  j["rates"] = ratesJson(r, category);
  // Computed here from the totals; the key of the same name inside rates holds what r brought
  // along, so the two can differ.
  j["error_ratio"] = optional(ratio(static_cast<double>(f.errors), f.requests));
  // Divides by the answered requests, so those still without an answer do not lower the mean: 6 s
  // over 4 answered of 5 requests is 1.5.
  j["mean_response_time_seconds"] = optional(ratio(f.responseTime, f.answered));
  if (!category) j["open_connections"] = f.open;
  j["pending_requests"] = f.pending;
}

json endpointsJson(const Descriptor& d) {
  json list = json::array();
  for (const auto& e : d.endpoints) list.push_back({{"address", e.address}, {"port", e.port}});
  return list;
}

json serverHead(const ServerView& s) {
  // The pid appears twice, as text under server and as a number under pid; statsFromJson reads
  // only the number.
  return {{"server", std::to_string(s.descriptor.pid)},
          {"pid", s.descriptor.pid},
          {"family", s.descriptor.family},
          {"tls", s.descriptor.tls},
          {"state", s.state},
          {"up", s.state == "alive"},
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

json pointJson(const Sample* previous, const Sample& sample, bool server) {
  const Figures& f = sample.figures;
  // The first point of a series has no sample before it and carries the values of a default Rates.
  Rates r = previous ? ratesBetween(*previous, sample) : Rates{};
  json p = {{"t", sample.time},
            {"requests", f.requests},
            {"errors", f.errors},
            {"sent_bytes", f.sentBytes},
            {"received_bytes", f.receivedBytes},
            {"requests_per_second", r.requests},
            {"sent_bytes_per_second", r.sentBytes},
            {"received_bytes_per_second", r.receivedBytes},
            {"errors_per_second", r.errors},
            {"error_ratio", optional(r.errorRatio)},
            {"mean_response_time_seconds", optional(r.meanResponseTime)},
            {"open_connections", f.open},
            {"pending_requests", f.pending}};
  if (server) p["connections_per_second"] = r.connections;
  return p;
}

json pointsJson(const std::vector<Sample>& samples, bool server) {
  json list = json::array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Sample i is paired with sample i - 1: three samples give three points, the third with the
    // rates between the second and the third.
    list.push_back(pointJson(i ? &samples[i - 1] : nullptr, samples[i], server));
  }
  return list;
}

Figures figuresFrom(const json& j) {
  Figures f;
  // at() throws when totals is missing, whereas a missing figure inside it reads as 0; a figure of
  // the wrong type throws too.
  const json& t = j.at("totals");
  f.connections = t.value("connections", int64_t{0});
  f.requests = t.value("requests", int64_t{0});
  f.sentBytes = t.value("sent_bytes", int64_t{0});
  f.receivedBytes = t.value("received_bytes", int64_t{0});
  f.errors = t.value("errors", int64_t{0});
  f.aborted = t.value("aborted", int64_t{0});
  f.status3xx = t.value("status_3xx", int64_t{0});
  f.status4xx = t.value("status_4xx", int64_t{0});
  f.status5xx = t.value("status_5xx", int64_t{0});
  f.responseTime = t.value("response_time_seconds", 0.0);
  f.answered = t.value("answered_requests", int64_t{0});
  // These two lie beside totals, not inside it, just as figuresInto writes them.
  f.open = j.value("open_connections", int64_t{0});
  f.pending = j.value("pending_requests", int64_t{0});
  return f;
}

std::optional<double> optionalFrom(const json& j, const char* key) {
  // contains() has to come first: operator[] on a const object must not be given a key that is
  // absent.
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<double>();
}

Rates ratesFrom(const json& j) {
  Rates r;
  const json& x = j.at("rates");
  r.span = x.value("span_seconds", 0.0);
  r.requests = x.value("requests_per_second", 0.0);
  r.connections = x.value("connections_per_second", 0.0);
  r.sentBytes = x.value("sent_bytes_per_second", 0.0);
  r.receivedBytes = x.value("received_bytes_per_second", 0.0);
  r.errors = x.value("errors_per_second", 0.0);
  r.aborted = x.value("aborted_per_second", 0.0);
  // Both come from inside rates; the ratios over the totals, one level up, are not read back since
  // they follow from the figures.
  r.errorRatio = optionalFrom(x, "error_ratio");
  r.meanResponseTime = optionalFrom(x, "mean_response_time_seconds");
  return r;
}

}  // namespace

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
    figuresInto(server, s.totals, s.rates, false);
    json sites = json::array();
    for (const auto& site : s.sites) {
      // The doubled braces make an object with one key: a list of pairs that each begin with a
      // string.
      json sj = {{"site", site.name}};
      figuresInto(sj, site.totals, site.rates, false);
      json categories = json::array();
      for (const auto& category : site.categories) {
        json cj = {{"category", category.name}};
        // true selects the shorter category form, in which the connection figures are absent.
        figuresInto(cj, category.totals, category.rates, true);
        categories.push_back(std::move(cj));
      }
      sj["categories"] = std::move(categories);
      sites.push_back(std::move(sj));
    }
    server["sites"] = std::move(sites);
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
    // The history names a server by text, so the pid is turned into text for the comparison.
    if (onlyServer && s.server != std::to_string(*onlyServer)) continue;
    json sites = json::array();
    for (const auto& site : s.sites) {
      sites.push_back({{"site", site.name}, {"points", pointsJson(site.samples, false)}});
    }
    list.push_back(
        {{"server", s.server}, {"points", pointsJson(s.samples, true)}, {"sites", sites}});
  }
  return {{"api_version", 1},
          {"generated_at", view.generatedAt},
          {"window_seconds", view.window},
          {"servers", list}};
}

// A document without servers, or a server without pid, totals or rates, throws a json exception;
// the other keys fall back to defaults. Callers have to be ready to catch it.
StatsView statsFromJson(const json& j) {
  StatsView view;
  view.generatedAt = j.value("generated_at", 0.0);
  view.source = j.value("source", std::string("agent"));
  view.interval = j.value("interval_seconds", 0.0);
  view.rateWindow = j.value("rate_window_seconds", 0.0);
  for (const auto& sj : j.at("servers")) {
    ServerView s;
    s.descriptor.pid = sj.at("pid").get<int>();
    s.descriptor.family = sj.value("family", std::string());
    s.descriptor.tls = sj.value("tls", std::string("bytes"));
    s.descriptor.shmid = sj.value("shmid", -1);
    s.descriptor.structures = sj.value("buckets", 0);
    s.descriptor.path = sj.value("descriptor", std::string());
    // value() returns a copy that lives as long as the loop; a missing list becomes an empty array
    // and the loop is skipped.
    for (const auto& e : sj.value("endpoints", json::array())) {
      s.descriptor.endpoints.push_back({e.value("address", std::string()), e.value("port", 0)});
    }
    s.state = sj.value("state", std::string());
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
    view.servers.push_back(std::move(s));
  }
  return view;
}

}  // namespace vostrel::agent
