// run_options.h -- what `vostrel run` was asked: the options of the command line, read by
// the run itself and by the server root's set-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace vostrel::agent
