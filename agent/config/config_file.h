// config_file.h -- the agent's YAML configuration and its conversion into the
// configuration block that is published into the segments.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/config/config_error.h"
#include "agent/identity/server_identity.h"
#include "common/layout/records.h"

namespace vostrel::agent {

struct CategoryConfig {
  std::string name;
  std::vector<std::string> patterns;
};

struct SiteConfig {
  std::string name;  // host name, optionally ":port"
  std::vector<std::string> aliases;
  std::vector<CategoryConfig> categories;
};

struct AgentConfig {
  int flushInterval = 60;  // seconds; what a new segment starts with
  // The HTTP API's TLS and users (web_access.h); relative names are taken
  // from the configuration file's directory. Read once, at the start.
  std::string webConfigFile;
  std::vector<SiteConfig> sites;
  std::vector<ServerNaming> servers;  // names for the `server` label, first match wins
  // `server_users`: the users the servers run as, whose segments the agent takes besides root's
  // and its own; unset: www-data, the user of Debian's server packages.
  std::optional<std::vector<uid_t>> serverUsers;
  bool legacyMetrics = false;  // /metrics also under the names before the code label
  bool empty = false;          // the file held no YAML document (blanks and comments)
  // The `host` label of every series in /metrics; empty: the machine's host name. Servers of
  // two hosts may share a stable name; this label keeps their series apart.
  std::string host;
};

// The `host` label's value: `configured`, else the machine's host name, else "localhost".
std::string hostLabel(const std::string& configured);

// Why a configured host name is refused ("" when it is fine): 1 to 253 letters, digits, '.', '-'
// and '_'.
std::string hostProblem(const std::string& host);

// Parses and checks the YAML text; `fileName` only names it in errors.
// Throws ConfigError with every mistake found, "FILE:LINE: what" a line in the order of the
// lines: every entry is checked even after another failed. A syntax error ends the reading
// (nothing after it can be read), and a tab in the indentation is named as such.
AgentConfig parseConfig(const std::string& text, const std::string& fileName);

// Reads and parses the file; throws ConfigError (also when it cannot be read).
AgentConfig loadConfig(const std::string& path);

// Fills every field the agent writes: sites, aliases, categories (name in
// `reserved`), sections and flushInterval. configVersion and parentPid are
// left 0: they belong to the publisher and to the server.
void buildConfigBlock(const AgentConfig& config, ConfigInfo& block);

// The inverse, for reading a segment's block back (names and patterns only);
// counts beyond the record's limits are clamped.
AgentConfig configFromBlock(const ConfigInfo& block);

}  // namespace vostrel::agent
