// table_view.h -- the terminal tables of `vostrel show`, `watch` and
// `servers`.
#pragma once

#include <cstddef>
#include <string>

#include "agent/figures/stats_view.h"

namespace vostrel::agent {

// What a table shows below each server: its sites with their categories, its sites, or nothing.
enum class TableView { kAll, kSites, kServers };

struct TableLayout {
  int width = 0;  // characters a line may take; 0: every column, names of 30
  TableView view = TableView::kAll;
};

// Totals per server, site and category, one row each, with the rates when the view has them.
// In a width the name column narrows first, then columns are dropped, the least needed first
// (the request rate, errors and p95 go last); no line is longer than the width.
std::string statsTable(const StatsView& view, const TableLayout& layout = {});

// How many of the columns a width shows, and how many there are.
std::size_t shownColumns(int width);
std::size_t allColumns();

// The view after `view` (categories, sites, servers, then categories again), and its name.
TableView nextView(TableView view);
const char* viewName(TableView view);

// One row per server: pid, family, endpoints, segment, buckets, version,
// state.
std::string serversTable(const StatsView& view);

// Byte counts as "12.3 KiB", seconds as "12.3 ms".
std::string humanBytes(double bytes);
std::string humanSeconds(const std::optional<double>& seconds);

}  // namespace vostrel::agent
