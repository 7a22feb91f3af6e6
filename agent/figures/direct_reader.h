// direct_reader.h -- the figures read straight from the segments, without a
// daemon and without consuming anything: what each bucket holds that nobody
// has consumed yet.
#pragma once

#include <optional>

#include "agent/figures/stats_view.h"

namespace vostrel::agent {

// Every server of the config directory (or only `onlyServer`). A segment
// that cannot be attached is listed with state "withdrawn" when it is gone or
// marked −2, otherwise "unreadable".
StatsView readSegments(const std::string& configDir, double now,
                       std::optional<int> onlyServer = std::nullopt);

}  // namespace vostrel::agent
