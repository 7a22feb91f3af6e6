// agent_names_test.cc -- the words the agent writes for its typed values: every server state
// has one and reads back from the JSON API, and a word the daemon never writes is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/api_json.h"
#include "agent/server_state.h"

namespace vostrel::agent {
namespace {

struct StateCase {
  ServerState state;
  const char* name;
  bool up;
};

const StateCase kStates[] = {
    {ServerState::kAlive, "alive", true},
    {ServerState::kStopped, "stopped", false},
    {ServerState::kWithdrawn, "withdrawn", false},
    {ServerState::kUnreadable, "unreadable", false},
};

StatsView oneServer(ServerState state) {
  StatsView view;
  ServerView server;
  server.descriptor.pid = 4242;
  server.state = state;
  view.servers.push_back(server);
  return view;
}

TEST(ServerStateNames, EachStateIsWrittenAndReadBackByItsWord) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(serverStateName(c.state), c.name);
    EXPECT_EQ(serverStateNamed(c.name), c.state);
    nlohmann::json json = statsJson(oneServer(c.state));
    EXPECT_EQ(json["servers"][0]["state"], c.name);
    EXPECT_EQ(json["servers"][0]["up"], c.up);
    StatsView back = statsFromJson(json);
    ASSERT_EQ(back.servers.size(), 1u);
    EXPECT_EQ(back.servers[0].state, c.state);
  }
}

TEST(ServerStateNames, AWordTheDaemonNeverWritesIsNotItsAnswer) {
  for (const char* word : {"", "Alive", "alive ", "running"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(serverStateNamed(word).has_value());
    nlohmann::json json = statsJson(oneServer(ServerState::kAlive));
    json["servers"][0]["state"] = word;
    EXPECT_THROW(statsFromJson(json), nlohmann::json::exception);
  }
  nlohmann::json missing = statsJson(oneServer(ServerState::kAlive));
  missing["servers"][0].erase("state");
  EXPECT_THROW(statsFromJson(missing), nlohmann::json::exception);
}

}  // namespace
}  // namespace vostrel::agent
