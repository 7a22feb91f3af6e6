// agent_dirs.h -- the agent directory (VOSTREL_AGENT_DIR, else agent_dir of
// the configuration file, else "/opt/vostrel/agent": settings.h) and its
// logs/, config/ and data/ folders.
#pragma once

#include <string>
#include <vector>

namespace vostrel::agent {

// resolveAgentDir() of the default configuration file; without a trailing
// '/'. Throws ConfigError when that file is malformed.
std::string agentDirectory();

std::string configDirectory(const std::string& agentDir);  // <dir>/config

// Creates what is missing: the directory itself (0755) and logs/ (02771:
// workers that dropped privileges may still reach their log file, nobody
// else may list or create), config/ and data/ (02770), all in the agent's
// group (VOSTREL_GROUP when set, else the effective group), set-group-id so
// that files created there keep that group. Existing folders are left as
// they are; a world-writable one is reported in `warnings`. False with the
// reason in `why` when a folder cannot be created.
bool prepareAgentDirectory(const std::string& agentDir, std::vector<std::string>& warnings,
                           std::string* why);

}  // namespace vostrel::agent
