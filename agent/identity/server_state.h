// server_state.h -- what the agent knows of a measured server's life, and the one table of the
// words the JSON API, the metrics and the tables show for it.
#pragma once

#include <optional>
#include <string_view>

namespace vostrel::agent {

enum class ServerState {
  kAlive,       // its processes are attached to the segment
  kStopped,     // the segment is still there, nobody is attached
  kWithdrawn,   // the segment is gone or marked withdrawn; its last totals stay a while
  kUnreadable,  // the segment exists but cannot be attached (direct reading only)
};

// "alive", "stopped", "withdrawn", "unreadable".
const char* serverStateName(ServerState state);

// The state a name stands for; nullopt for any other text.
std::optional<ServerState> serverStateNamed(std::string_view name);

}  // namespace vostrel::agent
