// run_command.h -- `vostrel run`: starts a web server with the right shim
// preloaded and the environment the shim reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/identity/server_family.h"
#include "agent/run/run_options.h"

namespace vostrel::agent {

// The running binary's path (/proc/self/exe); empty when unknown.
std::string selfPath();

// Where the family's shim is: `explicitPath`, else $VOSTREL_SHIM, else beside
// the running binary (../lib/vostrel/ when installed, ../shim/ in a build
// tree). Empty with `why` set when none exists.
std::string findShim(ServerFamily family, const std::string& explicitPath,
                     const std::string& executablePath, std::string* why);

// Seconds `vostrel run` waits for the server's registration unless told otherwise.
inline constexpr double kDefaultRunWait = 10;
inline constexpr const char* kRunWaitVariable = "VOSTREL_RUN_WAIT";

// Validates the options, checks the agent directory (unless the wait is 0), prepares the
// server root for the family (root_setup.h) and exports the environment. With a wait of 0 it
// then execs the command in place (answering only on failure): the server keeps this pid, for
// callers that address it by the pid they started. Otherwise run_supervise.h runs it. 2 for bad
// usage, 1 for other failures, with the error on stderr.
int runServer(const RunOptions& options);

}  // namespace vostrel::agent
