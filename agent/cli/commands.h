// commands.h -- the subcommands other than `agent` and `run`: servers, show,
// watch, apply and check. Each answers its exit status (0 success, 1
// failure) and writes errors to stderr. servers, show and watch ask the
// daemon and fail when none answers (an agent elsewhere would have consumed
// what the segments hold); --direct reads the segments instead.
#pragma once

#include <optional>
#include <string>

namespace vostrel::agent {

struct ViewOptions {
  std::string api;  // --api; empty: VOSTREL_API, the configuration's listen (settings.h)
  std::optional<int> server;
  bool json = false;
  bool direct = false;  // read the segments even when a daemon answers
};

int serversCommand(const ViewOptions& options);
int showCommand(const ViewOptions& options);
// Refreshes every `seconds` until interrupted, or `count` times when count > 0.
// A daemon that stops answering is reported in place and asked again; the
// status is 1 when the last round had no answer.
int watchCommand(const ViewOptions& options, double seconds, int count);
int applyCommand(const std::string& file, std::optional<int> server);
int checkCommand(const std::string& file);

}  // namespace vostrel::agent
