// metrics_text.cc -- Prometheus text format 0.0.4.
#include "agent/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/figure_table.h"

namespace vostrel::agent {
namespace {

// Renders a stats view as Prometheus text. metricsText() writes the up and info gauges itself and
// flattens the tree of servers, sites and categories into three lists of label strings with
// pointers to their figures. emitLevel() then walks the figure table once per list, so each
// metric's header is followed by the samples of all its objects. The pointers borrow from the
// view, which must stay unchanged until the text is complete.
struct Labeled {
  std::string labels;  // without braces
  const Figures* figures;
};

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[64];
  // Whole numbers are printed in full, since %.9g would shorten 12345678901 to 1.23456789e+10.
  // Below 9e15 a double still holds integers exactly; larger values and fractions get nine
  // significant digits.
  if (value == std::floor(value) && std::fabs(value) < 9e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

void emit(std::string& out, const std::string& name, const FigureInfo& figure,
          const std::vector<Labeled>& series) {
  out += "# HELP " + name + " " + figure.help + "\n";
  out += "# TYPE " + name + " " + (figure.kind == Kind::kCounter ? "counter" : "gauge") + "\n";
  for (const auto& s : series) {
    out += name + "{" + s.labels + "} " + number(valueOf(figure, *s.figures)) + "\n";
  }
}

// Every family of one level, in the table's order.
void emitLevel(std::string& out, Level level, const char* prefix,
               const std::vector<Labeled>& series) {
  for (const auto& figure : kFigureTable) {
    if (figure.metricLevels & level) emit(out, prefix + std::string(figure.metric), figure, series);
  }
}

}  // namespace

std::string escapeLabel(const std::string& value) {
  std::string out;
  // A single pass, so the backslashes it adds are not escaped again: a"b becomes a\"b.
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
    if (s.state == ServerState::kWithdrawn) continue;  // its series end with the server
    std::string server = "server=\"" + std::to_string(s.descriptor.pid) + "\"";
    out += "vostrel_up{" + server + "} " + (s.state == ServerState::kAlive ? "1" : "0") + "\n";
    servers.push_back({server, &s.totals});
    for (const auto& site : s.sites) {
      std::string siteLabels = server + ",site=\"" + escapeLabel(site.name) + "\"";
      sites.push_back({siteLabels, &site.totals});
      for (const auto& c : site.categories) {
        categories.push_back({siteLabels + ",category=\"" + escapeLabel(c.name) + "\"", &c.totals});
      }
    }
  }
  out += "# HELP vostrel_server_info The measured server's family and segment.\n";
  out += "# TYPE vostrel_server_info gauge\n";
  for (const auto& s : view.servers) {
    if (s.state == ServerState::kWithdrawn) continue;
    out += "vostrel_server_info{server=\"" + std::to_string(s.descriptor.pid) + "\",family=\"" +
           escapeLabel(s.descriptor.family) + "\",shmid=\"" + std::to_string(s.descriptor.shmid) +
           "\"} 1\n";
  }
  emitLevel(out, kServer, "vostrel_server_", servers);
  emitLevel(out, kSite, "vostrel_site_", sites);
  emitLevel(out, kCategory, "vostrel_category_", categories);
  return out;
}

}  // namespace vostrel::agent
