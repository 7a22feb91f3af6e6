// api_json.h -- the JSON of the HTTP API (/api/v1/servers, /api/v1/stats,
// /api/v1/history), whose shapes agent/API.md documents and keeps stable.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "agent/figures/stats_view.h"

namespace vostrel::agent {

// `onlyServer`: keep that pid only.
nlohmann::json serversJson(const StatsView& view, std::optional<int> onlyServer = std::nullopt);
nlohmann::json statsJson(const StatsView& view, std::optional<int> onlyServer = std::nullopt);
nlohmann::json historyJson(const HistoryView& view, std::optional<int> onlyServer = std::nullopt);

// Back from /api/v1/stats JSON (what `show` and `watch` get from a running
// daemon) to the view the tables are drawn from. Throws nlohmann::json::exception
// when a server has no pid or state, or a state word the daemon never writes.
StatsView statsFromJson(const nlohmann::json& json);

}  // namespace vostrel::agent
