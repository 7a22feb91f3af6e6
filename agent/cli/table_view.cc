// table_view.cc -- fixed-width tables for the terminal.
#include "agent/cli/table_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "agent/figures/figure_table.h"
#include "agent/files/clean_text.h"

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

// One column of the stats table: a figure's, its rate's, or (no figure) the mean response time
// or a quantile of the rate window.
struct Cell {
  const char* head;
  int width;
  const FigureInfo* figure;
  bool rate;
  std::optional<double> Rates::*quantile;  // with no figure and no quantile: the mean
};

// Which columns a narrow terminal keeps longest (1 first); a head not named goes first.
constexpr const char* kKeptFirst[] = {"REQ/S",   "ERR", "P95",  "REQUESTS", "5XX",
                                      "MEAN RT", "P99", "OPEN", "4XX",      "P50",
                                      "OUT",     "IN",  "3XX",  "PEND",     "ABORT"};

int keepRank(const Cell& cell) {
  for (std::size_t i = 0; i < std::size(kKeptFirst); ++i) {
    if (std::string_view(cell.head) == kKeptFirst[i]) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kKeptFirst));
}

// Every column from left to right: the figures' by their places, then the mean response time
// and the quantiles.
const std::vector<Cell>& cells() {
  static const std::vector<Cell> list = [] {
    std::vector<std::pair<int, Cell>> placed;
    for (const auto& figure : kFigureTable) {
      if (figure.column.position) {
        placed.push_back({figure.column.position,
                          {figure.column.head, figure.column.width, &figure, false, nullptr}});
      }
      if (figure.rateColumn.position) {
        placed.push_back(
            {figure.rateColumn.position,
             {figure.rateColumn.head, figure.rateColumn.width, &figure, true, nullptr}});
      }
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Cell> all;
    all.reserve(placed.size() + 4);
    for (const auto& [position, cell] : placed) all.push_back(cell);
    all.push_back({"MEAN RT", 9, nullptr, false, nullptr});
    all.push_back({"P50", 9, nullptr, false, &Rates::p50});
    all.push_back({"P95", 9, nullptr, false, &Rates::p95});
    all.push_back({"P99", 9, nullptr, false, &Rates::p99});
    return all;
  }();
  return list;
}

// `noSite`: the row of what no site counted, which has no share of some figures.
std::string cellText(const Cell& cell, const Figures& f, const Rates& r, Level level, bool noSite) {
  if (noSite && cell.figure && !cell.rate && !countedWithoutSite(*cell.figure)) return "-";
  if (cell.figure == nullptr) {
    // The quantiles, like the rates, of the responses of the rate window.
    return humanSeconds(cell.quantile ? r.*cell.quantile : meanResponseTime(f, level));
  }
  if (cell.rate) return rate(r, r.*cell.figure->rate);
  if (!(cell.figure->levels & level)) return "-";
  const int64_t value = f.*cell.figure->whole;
  return cell.figure->column.bytes ? humanBytes(static_cast<double>(value)) : std::to_string(value);
}

constexpr int kWideName = 30;
constexpr int kNarrowName = 20;

// Text a server or an API answer gave: no byte of it reaches the terminal as a control.
std::string safe(const std::string& text) { return escapeForTerminal(text); }

// The columns that fit `width` (0: every one) and the name column's width: the name narrows
// first, then columns go by their rank, then the name takes back what is left.
struct Fit {
  std::vector<const Cell*> cells;
  int nameWidth = kWideName;
};

Fit fitTo(int width) {
  Fit fit;
  for (const Cell& cell : cells()) fit.cells.push_back(&cell);
  if (width <= 0) return fit;
  auto columnsWidth = [&] {
    int total = 0;
    for (const Cell* cell : fit.cells) total += 1 + cell->width;
    return total;
  };
  if (kWideName + columnsWidth() > width) fit.nameWidth = kNarrowName;
  while (fit.nameWidth + columnsWidth() > width && !fit.cells.empty()) {
    auto last =
        std::max_element(fit.cells.begin(), fit.cells.end(),
                         [](const Cell* a, const Cell* b) { return keepRank(*a) < keepRank(*b); });
    fit.cells.erase(last);
  }
  fit.nameWidth = std::clamp(width - columnsWidth(), kNarrowName, kWideName);
  return fit;
}

std::string head(const Fit& fit) {
  std::string out = format("%-*s", fit.nameWidth, "");
  for (const Cell* cell : fit.cells) out += format(" %*s", cell->width, cell->head);
  return out + "\n";
}

std::string row(const Fit& fit, const std::string& raw, const Figures& f, const Rates& r,
                Level level, bool noSite = false) {
  const std::string name = safe(raw);
  const std::size_t room = static_cast<std::size_t>(fit.nameWidth);
  std::string out = format("%-*s", fit.nameWidth,
                           (name.size() > room ? name.substr(0, room - 1) + "~" : name).c_str());
  for (const Cell* cell : fit.cells) {
    out += format(" %*s", cell->width, cellText(*cell, f, r, level, noSite).c_str());
  }
  return out + "\n";
}

// A line cut to `width` characters (0: as it is).
std::string clipped(std::string line, int width) {
  if (width > 0 && line.size() > static_cast<std::size_t>(width)) {
    line.resize(static_cast<std::size_t>(width) - 1);
    line += "~";
  }
  return line;
}

std::string endpoints(const Descriptor& d) {
  std::string text;
  for (const auto& e : d.endpoints) {
    text += (text.empty() ? "" : ",") + safe(e.address) + ":" + std::to_string(e.port);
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

std::string statsTable(const StatsView& view, const TableLayout& layout) {
  std::string out;
  if (view.servers.empty()) return "no measured servers\n";
  if (view.source == "segments") {
    out +=
        clipped("(read from the segments (--direct): counts no agent consumed yet)", layout.width) +
        "\n";
  }
  const Fit fit = fitTo(layout.width);
  for (const auto& s : view.servers) {
    out += clipped(format("server %s  pid %d  %s  %s  segment %d  config version %d",
                          safe(s.name).c_str(), s.descriptor.pid, safe(s.family).c_str(),
                          serverStateName(s.state), s.descriptor.shmid, s.configVersion),
                   layout.width) +
           "\n";
    out += head(fit);
    out += row(fit, "(all)", s.totals, s.rates, kServer);
    if (layout.view == TableView::kServers) continue;
    for (const auto& site : s.sites) {
      out += row(fit, "  " + site.name, site.totals, site.rates, kSite);
      if (layout.view == TableView::kSites) continue;
      for (const auto& c : site.categories) {
        out += row(fit, "    " + c.name, c.totals, c.rates, kCategory);
      }
    }
    // The requests that matched no site, so that the sites and this row add up to the server.
    out += row(fit, "  (no site)", s.noSite.totals, s.noSite.rates, kSite, true);
    out += "\n";
  }
  return out;
}

std::size_t shownColumns(int width) { return fitTo(width).cells.size(); }
std::size_t allColumns() { return cells().size(); }

TableView nextView(TableView view) {
  switch (view) {
    case TableView::kAll:
      return TableView::kSites;
    case TableView::kSites:
      return TableView::kServers;
    case TableView::kServers:
      return TableView::kAll;
  }
  return TableView::kAll;
}

const char* viewName(TableView view) {
  switch (view) {
    case TableView::kAll:
      return "categories";
    case TableView::kSites:
      return "sites";
    case TableView::kServers:
      return "servers";
  }
  return "categories";
}

std::string serversTable(const StatsView& view) {
  if (view.servers.empty()) return "no measured servers\n";
  std::string out = format("%-8s %-28s %-15s %-10s %8s %7s %7s %-9s  %s\n", "PID", "NAME", "FAMILY",
                           "STATE", "SEGMENT", "BUCKETS", "VERSION", "TLS", "ENDPOINTS");
  for (const auto& s : view.servers) {
    out += format("%-8d %-28s %-15s %-10s %8d %7d %7d %-9s  %s\n", s.descriptor.pid,
                  safe(s.name).c_str(), safe(s.family).c_str(), serverStateName(s.state),
                  s.descriptor.shmid, s.descriptor.structures, s.configVersion,
                  safe(s.descriptor.tls).c_str(), endpoints(s.descriptor).c_str());
  }
  return out;
}

}  // namespace vostrel::agent
