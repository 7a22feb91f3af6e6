// table_view.cc -- fixed-width tables for the terminal.
#include "agent/cli/table_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "agent/figures/figure_table.h"

namespace vostrel::agent {
namespace {

std::string format(const char* fmt, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, values...);
  return text;
}

std::string rate(const Rates& r, double value) {
  return r.span > 0 ? format("%.1f", value) : std::string("-");
}

// One column of the stats table: a figure's or its rate's.
struct Cell {
  const Column* column;
  const FigureInfo* figure;
  bool rate;
};

// The figures' columns from left to right; the mean response time and the quantiles follow.
const std::vector<Cell>& cells() {
  static const std::vector<Cell> list = [] {
    std::vector<Cell> all;
    for (const auto& figure : kFigureTable) {
      if (figure.column.position) all.push_back({&figure.column, &figure, false});
      if (figure.rateColumn.position) all.push_back({&figure.rateColumn, &figure, true});
    }
    std::sort(all.begin(), all.end(),
              [](const Cell& a, const Cell& b) { return a.column->position < b.column->position; });
    return all;
  }();
  return list;
}

std::string cellText(const Cell& cell, const Figures& f, const Rates& r, Level level) {
  if (cell.rate) return rate(r, r.*cell.figure->rate);
  if (!(cell.figure->levels & level)) return "-";
  const int64_t value = f.*cell.figure->whole;
  return cell.column->bytes ? humanBytes(static_cast<double>(value)) : std::to_string(value);
}

std::string head() {
  std::string out = format("%-30s", "");
  for (const auto& cell : cells()) out += format(" %*s", cell.column->width, cell.column->head);
  return out + format(" %9s %9s %9s %9s\n", "MEAN RT", "P50", "P95", "P99");
}

std::string row(const std::string& name, const Figures& f, const Rates& r, Level level) {
  std::optional<double> mean;
  if (f.answered > 0) mean = f.responseTime / static_cast<double>(f.answered);
  std::string out = format("%-30s", (name.size() > 30 ? name.substr(0, 29) + "~" : name).c_str());
  for (const auto& cell : cells()) {
    out += format(" %*s", cell.column->width, cellText(cell, f, r, level).c_str());
  }
  // The quantiles, like the rates, of the responses of the rate window.
  return out + format(" %9s %9s %9s %9s\n", humanSeconds(mean).c_str(), humanSeconds(r.p50).c_str(),
                      humanSeconds(r.p95).c_str(), humanSeconds(r.p99).c_str());
}

std::string endpoints(const Descriptor& d) {
  std::string text;
  for (const auto& e : d.endpoints) {
    text += (text.empty() ? "" : ",") + e.address + ":" + std::to_string(e.port);
  }
  return text.empty() ? "-" : text;
}

}  // namespace

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? format("%.0f B", bytes) : format("%.1f %s", bytes, units[unit]);
}

std::string humanSeconds(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  if (*seconds < 1) return format("%.1f ms", *seconds * 1000);
  return format("%.2f s", *seconds);
}

std::string statsTable(const StatsView& view) {
  std::string out;
  if (view.servers.empty()) return "no measured servers\n";
  if (view.source == "segments") {
    out += "(read from the segments (--direct): counts no agent consumed yet)\n";
  }
  for (const auto& s : view.servers) {
    out += format("server %s  pid %d  %s  %s  segment %d  config version %d\n", s.name.c_str(),
                  s.descriptor.pid, s.family.c_str(), serverStateName(s.state), s.descriptor.shmid,
                  s.configVersion);
    out += head();
    out += row("(all)", s.totals, s.rates, kServer);
    for (const auto& site : s.sites) {
      out += row("  " + site.name, site.totals, site.rates, kSite);
      for (const auto& c : site.categories) {
        out += row("    " + c.name, c.totals, c.rates, kCategory);
      }
    }
    out += "\n";
  }
  return out;
}

std::string serversTable(const StatsView& view) {
  if (view.servers.empty()) return "no measured servers\n";
  std::string out = format("%-8s %-28s %-15s %-10s %8s %7s %7s %-9s  %s\n", "PID", "NAME", "FAMILY",
                           "STATE", "SEGMENT", "BUCKETS", "VERSION", "TLS", "ENDPOINTS");
  for (const auto& s : view.servers) {
    out += format("%-8d %-28s %-15s %-10s %8d %7d %7d %-9s  %s\n", s.descriptor.pid, s.name.c_str(),
                  s.family.c_str(), serverStateName(s.state), s.descriptor.shmid,
                  s.descriptor.structures, s.configVersion, s.descriptor.tls.c_str(),
                  endpoints(s.descriptor).c_str());
  }
  return out;
}

}  // namespace vostrel::agent
