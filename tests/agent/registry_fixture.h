// registry_fixture.h -- the daemon's registry over a temporary agent directory, as the registry
// and extension tests drive it: its log lines kept, its clock advanced by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/config/config_file.h"
#include "agent/daemon/server_registry.h"
#include "tests/agent/agent_process.h"

namespace vostrel::testing {

// Two sites, the first with two categories.
inline constexpr const char* kTwoSitesConfig = R"(flush_interval: 7
sites:
  - name: www.example.com
    categories:
      - name: images
        patterns: ["/img/*"]
      - name: api
        patterns: ["/api/*"]
  - name: other.example
)";

// The configuration block of a YAML text.
inline std::unique_ptr<ConfigInfo> blockFrom(const char* yaml) {
  auto block = std::make_unique<ConfigInfo>();
  agent::buildConfigBlock(agent::parseConfig(yaml, "test.yaml"), *block);
  return block;
}

class RegistryFixture : public ::testing::Test {
 protected:
  RegistryFixture() {
    agent::RegistryOptions options;
    options.bucketWaitMs = 200;
    registry = std::make_unique<agent::ServerRegistry>(
        dir.config(), options, [this](const std::string& line) { log += line + "\n"; });
  }

  TempAgentDir dir;
  std::string log;
  double now = 1000;
  std::unique_ptr<agent::ServerRegistry> registry;
};

}  // namespace vostrel::testing
