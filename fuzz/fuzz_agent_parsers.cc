// fuzz_agent_parsers.cc -- the agent's two readers of untrusted text: the
// descriptor files that anyone in the agent's group can write, and the YAML
// configuration, with its conversion into the block the servers read.
//
// Input: the first byte picks the reader; the rest is the file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/config/config_file.h"
#include "agent/identity/descriptor.h"
#include "common/layout/records.h"

namespace {

void checkDescriptor(const std::string& text) {
  auto parsed = vostrel::agent::parseDescriptor(text);
  if (!parsed) return;
  if (parsed->shmid < 0) std::abort();
  if (parsed->structures < 1 || parsed->structures > 4096) std::abort();
  if (text.empty() || text.back() != '\n') std::abort();  // only complete files
}

// A block the servers read: every count within the record's limits, every
// name terminated.
void checkBlock(const vostrel::ConfigInfo& block) {
  using namespace vostrel;
  if (block.numSites < 0 || block.numSites > kMaxSites) std::abort();
  for (int s = 0; s < kMaxSites; ++s) {
    if (std::memchr(block.siteNames[s], '\0', sizeof block.siteNames[s]) == nullptr) std::abort();
    if (block.numSiteCategories[s] < 0 || block.numSiteCategories[s] > kMaxCategories) {
      std::abort();
    }
  }
  if (block.configVersion != 0 || block.parentPid != 0) std::abort();  // not the agent's
}

void checkConfig(const std::string& text) {
  using namespace vostrel::agent;
  AgentConfig config;
  try {
    config = parseConfig(text, "fuzz.yaml");
  } catch (const ConfigError&) {
    return;  // refused with its reason: what a bad file must get
  }
  static auto* const block = new vostrel::ConfigInfo;
  std::memset(static_cast<void*>(block), 0, sizeof *block);
  buildConfigBlock(config, *block);
  checkBlock(*block);
  // The block says what the file said: the same sites in the same order.
  AgentConfig back = configFromBlock(*block);
  if (back.sites.size() != config.sites.size()) std::abort();
  for (std::size_t s = 0; s < config.sites.size(); ++s) {
    if (back.sites[s].name != config.sites[s].name) std::abort();
    if (back.sites[s].categories.size() != config.sites[s].categories.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    checkConfig(text);
  } else {
    checkDescriptor(text);
  }
  return 0;
}
