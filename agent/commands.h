// commands.h -- the subcommands other than `agent` and `run`: servers, show,
// watch, apply and check. Each answers its exit status (0 success, 1
// failure) and writes errors to stderr.
#pragma once

#include <optional>
#include <string>

namespace vostrel::agent {

struct ViewOptions {
  std::string api = "127.0.0.1:9787";  // where a running daemon answers
  std::optional<int> server;
  bool json = false;
  bool direct = false;  // read the segments even when a daemon answers
};

int serversCommand(const ViewOptions& options);
int showCommand(const ViewOptions& options);
// Refreshes every `seconds` until interrupted, or `count` times when count > 0.
int watchCommand(const ViewOptions& options, double seconds, int count);
int applyCommand(const std::string& file, std::optional<int> server);
int checkCommand(const std::string& file);

}  // namespace vostrel::agent
