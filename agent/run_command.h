// run_command.h -- `vostrel run`: starts a web server with the right shim
// preloaded and the environment the shim reads.
#pragma once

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
  std::vector<std::string> command;
};

// Where the family's shim is: `explicitPath`, else $VOSTREL_SHIM, else beside
// the running binary (../lib/vostrel/ when installed, ../shim/ in a build
// tree). Empty with `why` set when none exists.
std::string findShim(ServerFamily family, const std::string& explicitPath,
                     const std::string& executablePath, std::string* why);

// Validates the options, prepares the server root for the family
// (root_setup.h), exports the environment and execs the command. Answers
// only on failure: 2 for bad usage, 1 otherwise, with the error on stderr.
int runServer(const RunOptions& options);

}  // namespace vostrel::agent
