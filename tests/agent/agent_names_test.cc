// agent_names_test.cc -- the words the agent writes and reads for its typed values: every server
// state has one and reads back from the JSON API, a word the daemon never writes is refused; every
// family of `vostrel run` is found by its --family name and named in the lists the help and the
// messages print.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/export/api_json.h"
#include "agent/identity/server_family.h"
#include "agent/identity/server_state.h"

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

TEST(ServerFamilyNames, EachFamilyIsFoundByItsNameAndNoOtherIs) {
  for (const FamilyTraits& traits : serverFamilies()) {
    SCOPED_TRACE(traits.name);
    EXPECT_EQ(familyNamed(traits.name), &traits);
    EXPECT_EQ(&traitsOf(traits.family), &traits);
  }
  for (const char* other : {"", "Apache", "apache ", "iis", "apache13"}) {
    EXPECT_EQ(familyNamed(other), nullptr) << other;
  }
  EXPECT_EQ(familyNames(), (std::vector<std::string>{"apache", "apache2", "netscape"}));
}

// The shim of each family and what it is told: the libraries the build makes, the WEB_SERVER
// values the shim's identification knows.
TEST(ServerFamilyNames, EachFamilyPreloadsItsShimAndNamesItself) {
  struct Case {
    ServerFamily family;
    const char* library;
    const char* webServer;
    bool ibm;
    InfoFile info;
  } cases[] = {
      {ServerFamily::kApache, "libapache_vo_hx.so", "apache", true, InfoFile::kApacheMpm},
      {ServerFamily::kApache2, "libapache2_vo_hx.so", "apache", true, InfoFile::kApacheMpm},
      {ServerFamily::kNetscape, "libnes_vo_hx.so", "netscape", false, InfoFile::kIplanetEndpoints},
  };
  for (const Case& c : cases) {
    const FamilyTraits& traits = traitsOf(c.family);
    SCOPED_TRACE(traits.name);
    EXPECT_STREQ(traits.shimLibrary, c.library);
    EXPECT_STREQ(traits.webServer, c.webServer);
    EXPECT_EQ(traits.takesIbm, c.ibm);
    EXPECT_EQ(traits.infoFile, c.info);
  }
  EXPECT_EQ(familyList(), "apache, apache2 or netscape");
  EXPECT_EQ(familyList(/*help=*/true), "apache (1.3), apache2 or netscape");
  EXPECT_EQ(familyList(false, /*ibmOnly=*/true), "apache or apache2");
}

}  // namespace
}  // namespace vostrel::agent
