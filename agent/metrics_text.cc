// metrics_text.cc -- Prometheus text format 0.0.4.
#include "agent/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace vostrel::agent {
namespace {

enum class Level { kServer, kSite, kCategory };

struct Labeled {
  std::string labels;  // without braces
  const Figures* figures;
};

struct Family {
  const char* suffix;
  const char* type;
  const char* help;
  std::function<double(const Figures&)> value;
  bool server, site, category;  // at which levels it exists
};

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[64];
  if (value == std::floor(value) && std::fabs(value) < 9e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

const std::vector<Family>& families() {
  static const std::vector<Family> list = {
      {"connections_total", "counter",
       "Connections accepted (server) or whose first request matched the site (site).",
       [](const Figures& f) { return double(f.connections); }, true, true, false},
      {"requests_total", "counter", "Requests whose header was read.",
       [](const Figures& f) { return double(f.requests); }, true, true, true},
      {"sent_bytes_total", "counter", "Response bytes written.",
       [](const Figures& f) { return double(f.sentBytes); }, true, true, true},
      {"received_bytes_total", "counter", "Request bytes read.",
       [](const Figures& f) { return double(f.receivedBytes); }, true, true, false},
      {"errors_total", "counter", "Responses with status class 4 or 5.",
       [](const Figures& f) { return double(f.errors); }, true, true, true},
      {"aborted_total", "counter", "Connections closed before any response byte was written.",
       [](const Figures& f) { return double(f.aborted); }, true, true, true},
      {"responses_3xx_total", "counter", "Responses with status class 3.",
       [](const Figures& f) { return double(f.status3xx); }, true, true, false},
      {"responses_4xx_total", "counter", "Responses with status class 4.",
       [](const Figures& f) { return double(f.status4xx); }, true, true, false},
      {"responses_5xx_total", "counter", "Responses with status class 5.",
       [](const Figures& f) { return double(f.status5xx); }, true, true, false},
      {"response_time_seconds_total", "counter",
       "Summed response time of answered requests with status class below 4 (categories; sites and "
       "servers sum their categories).",
       [](const Figures& f) { return f.responseTime; }, true, true, true},
      {"answered_requests_total", "counter",
       "Requests that the response time covers: requests less errors, aborted and pending.",
       [](const Figures& f) { return double(f.answered); }, true, true, true},
      {"open_connections", "gauge", "Connections open at the last flush.",
       [](const Figures& f) { return double(f.open); }, true, true, false},
      {"pending_requests", "gauge", "Requests of the category not yet answered at the last flush.",
       [](const Figures& f) { return double(f.pending); }, false, false, true},
  };
  return list;
}

void emit(std::string& out, const std::string& name, const Family& family,
          const std::vector<Labeled>& series) {
  out += "# HELP " + name + " " + family.help + "\n";
  out += "# TYPE " + name + " " + family.type + "\n";
  for (const auto& s : series) {
    out += name + "{" + s.labels + "} " + number(family.value(*s.figures)) + "\n";
  }
}

}  // namespace

std::string escapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricsText(const StatsView& view) {
  std::vector<Labeled> servers, sites, categories;
  std::string out;
  out +=
      "# HELP vostrel_up 1 while the server's processes are attached to its segment, 0 once it "
      "stopped.\n";
  out += "# TYPE vostrel_up gauge\n";
  for (const auto& s : view.servers) {
    if (s.state == "withdrawn") continue;  // its series end with the server
    std::string server = "server=\"" + std::to_string(s.descriptor.pid) + "\"";
    out += "vostrel_up{" + server + "} " + (s.state == "alive" ? "1" : "0") + "\n";
    servers.push_back({server, &s.totals});
    for (const auto& site : s.sites) {
      std::string siteLabels = server + ",site=\"" + escapeLabel(site.name) + "\"";
      sites.push_back({siteLabels, &site.totals});
      for (const auto& c : site.categories) {
        categories.push_back({siteLabels + ",category=\"" + escapeLabel(c.name) + "\"", &c.totals});
      }
    }
  }
  out +=
      "# HELP vostrel_server_info The measured server's family, segment and how it meters its "
      "SSL connections.\n";
  out += "# TYPE vostrel_server_info gauge\n";
  for (const auto& s : view.servers) {
    if (s.state == "withdrawn") continue;
    out += "vostrel_server_info{server=\"" + std::to_string(s.descriptor.pid) + "\",family=\"" +
           escapeLabel(s.descriptor.family) + "\",shmid=\"" + std::to_string(s.descriptor.shmid) +
           "\",tls=\"" + escapeLabel(s.descriptor.tls) + "\"} 1\n";
  }
  for (const auto& family : families()) {
    if (family.server) emit(out, std::string("vostrel_server_") + family.suffix, family, servers);
  }
  for (const auto& family : families()) {
    if (family.site) emit(out, std::string("vostrel_site_") + family.suffix, family, sites);
  }
  for (const auto& family : families()) {
    if (family.category)
      emit(out, std::string("vostrel_category_") + family.suffix, family, categories);
  }
  return out;
}

}  // namespace vostrel::agent
