// totals_file.h -- the agent's totals kept across its restarts: data/totals, a small text file
// replaced atomically at every consumption and read back at start.
//
// The agent's group can write data/, so the file is untrusted input: it must be a regular file
// of the agent's own user with one link and at most kMaxTotalsFile bytes; every line, name,
// key and number is checked, and any oddity refuses the whole file (the caller logs why and
// starts from zero). Only counters and histograms are kept; levels are the servers' to report.
//
//   vostrel-totals 1
//   server <name> <pid> <shmid>
//   <figure key> <value>              (histogram: <sum> <count> <count per bucket>...)
//   site <name>
//   category <name>
//   end
//
// Names are percent-encoded (every byte outside '!'..'~', and '%').
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/figures/figure_table.h"
#include "agent/figures/totals.h"

namespace vostrel::agent {

inline constexpr std::size_t kMaxTotalsFile = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSavedServers = 1024;

struct SavedServer {
  std::string name;  // the stable name (server_identity.h)
  int pid = 0;       // the totals continue only for the same process and segment
  int shmid = -1;
  ServerFigures figures;
};

std::string formatTotals(const std::vector<SavedServer>& servers,
                         std::span<const FigureInfo> table = kFigureTable);

// nullopt with the reason (naming the line) in `why`.
std::optional<std::vector<SavedServer>> parseTotals(
    const std::string& text, std::string* why, std::span<const FigureInfo> table = kFigureTable);

// Writes a temporary file beside `path`, fsyncs it, renames it over `path` and fsyncs the
// directory; false with the reason in `why`.
bool saveTotals(const std::string& path, const std::vector<SavedServer>& servers, std::string* why);

// An absent file is an empty list; nullopt with the reason when the file is refused.
std::optional<std::vector<SavedServer>> loadTotals(const std::string& path, std::string* why);

}  // namespace vostrel::agent
