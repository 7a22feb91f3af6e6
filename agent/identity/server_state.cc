// server_state.cc -- the words of the server states.
#include "agent/identity/server_state.h"

#include <utility>

namespace vostrel::agent {
namespace {

constexpr std::pair<ServerState, const char*> kNames[] = {
    {ServerState::kAlive, "alive"},
    {ServerState::kStopped, "stopped"},
    {ServerState::kWithdrawn, "withdrawn"},
    {ServerState::kUnreadable, "unreadable"},
};

}  // namespace

const char* serverStateName(ServerState state) {
  for (const auto& [known, name] : kNames) {
    if (known == state) return name;
  }
  return "unknown";  // not reached: every state is in the table
}

std::optional<ServerState> serverStateNamed(std::string_view name) {
  for (const auto& [state, known] : kNames) {
    if (name == known) return state;
  }
  return std::nullopt;
}

}  // namespace vostrel::agent
