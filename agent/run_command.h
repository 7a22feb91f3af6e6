// run_command.h -- `vostrel run`: starts a web server with the right shim
// preloaded and the environment the shim reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/server_family.h"

namespace vostrel::agent {

struct RunOptions {
  std::string family;                  // --family: a name of server_family.h's table
  std::string root;                    // WEB_SERVER_ROOT
  std::string shim;                    // --shim; empty: VOSTREL_SHIM, then next to the binary
  std::string mpm;                     // --mpm; empty: detected for Apache 2 commands
  std::vector<std::string> endpoints;  // --endpoint FLAG#ADDRESS:PORT (iPlanet 6)
  bool ibm = false;                    // --ibm: IBM HTTP Server (WEB_SERVER=ibm_apache)
  std::optional<double> wait;          // --wait; unset: VOSTREL_RUN_WAIT, else kDefaultRunWait
  std::vector<std::string> command;
};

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
