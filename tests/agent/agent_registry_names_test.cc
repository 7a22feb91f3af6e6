// agent_registry_names_test.cc -- the names the registry gives real segments' servers: from a
// run record tied through the root's registration file, from the configuration's servers:
// entries (again at a reload), and apart when two would share one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/config/config_file.h"
#include "agent/daemon/server_registry.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::agent {
namespace {

using testing::FakeServer;

class RegistryNames : public ::testing::Test {
 protected:
  RegistryNames() {
    RegistryOptions options;
    options.bucketWaitMs = 200;
    registry = std::make_unique<ServerRegistry>(
        dir.config(), options, [this](const std::string& line) { log += line + "\n"; });
  }
  // pid -> name, family and root as the stats show them.
  std::map<pid_t, std::vector<std::string>> names() {
    std::map<pid_t, std::vector<std::string>> out;
    for (const auto& s : registry->stats(++now).servers) {
      out[s.descriptor.pid] = {s.name, s.family, s.root};
    }
    return out;
  }

  testing::TempAgentDir dir;
  std::string log;
  double now = 1000;
  std::unique_ptr<ServerRegistry> registry;
};

TEST_F(RegistryNames, FromTheRunRecordOfItsRoot) {
  FakeServer fake(dir.path(), 1, "127.0.0.1:8080");
  const std::string root = dir.path() + "/root/";
  mkdir(root.c_str(), 0755);
  mkdir((root + "logs").c_str(), 0755);
  std::ofstream(root + "logs/.vostrel") << "Shmid=" << fake.shmid() << "\nStructures=1\n";
  std::string why;
  ASSERT_TRUE(writeRunRecord(dir.config(), {root, "apache2-event", "", 0, {}}, &why)) << why;
  registry->scan(now);
  using V = std::vector<std::string>;
  EXPECT_EQ(names()[fake.pid()], (V{"apache2-event:127.0.0.1:8080", "apache2-event", root}));
  // A configured root names it; a reload without the entry goes back to the derived name.
  registry->setNamings(
      parseConfig("servers:\n  - {name: web1, root: " + root + "}\n", "f").servers);
  EXPECT_EQ(names()[fake.pid()][0], "web1");
  registry->setNamings({});
  EXPECT_EQ(names()[fake.pid()][0], "apache2-event:127.0.0.1:8080");
}

TEST_F(RegistryNames, AStoppedServerYieldsItsNameToALiveNewcomer) {
  FakeServer old(dir.path(), 1, "*:8080");
  registry->scan(now);
  old.stop();  // its descriptor stays; nobody but the agent is attached
  registry->consume(++now);
  FakeServer fresh(dir.path(), 1, "*:8080");
  registry->scan(++now);
  auto n = names();
  EXPECT_EQ(n[fresh.pid()][0], "apache:*:8080");
  EXPECT_EQ(n[old.pid()][0], "apache:*:8080#" + std::to_string(old.pid()));
  // The live holder keeps the name against a second newcomer.
  FakeServer third(dir.path(), 1, "*:8080");
  registry->scan(++now);
  n = names();
  EXPECT_EQ(n[fresh.pid()][0], "apache:*:8080");
  EXPECT_EQ(n[third.pid()][0], "apache:*:8080#" + std::to_string(third.pid()));
  EXPECT_NE(log.find("a servers: entry of the configuration can name them apart"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vostrel::agent
