// run_command.h -- `vostrel run`: starts a web server with the right shim
// preloaded and the environment the shim reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vostrel::agent {

struct RunOptions {
  std::string family;                  // "apache" (1.3), "apache2" or "netscape"
  std::string root;                    // WEB_SERVER_ROOT
  std::string shim;                    // --shim; empty: VOSTREL_SHIM, then next to the binary
  std::string mpm;                     // --mpm; empty: detected for Apache 2 commands
  std::vector<std::string> endpoints;  // --endpoint FLAG#ADDRESS:PORT (iPlanet 6)
  bool ibm = false;                    // --ibm: IBM HTTP Server (WEB_SERVER=ibm_apache)
  std::vector<std::string> command;
};

// The shim library file of a family ("libapache2_vo_hx.so", ...); empty for
// an unknown family.
std::string shimLibraryName(const std::string& family);

// Where the shim is: `explicitPath`, else $VOSTREL_SHIM, else beside the
// running binary (../lib/vostrel/ when installed, ../shim/ in a build tree).
// Empty with `why` set when none exists.
std::string findShim(const std::string& family, const std::string& explicitPath,
                     const std::string& executablePath, std::string* why);

// The MPM that an "apache2 -V" / "apachectl -V" output names on its
// "Server MPM:" line, lowered; empty when there is none.
std::string mpmFromVersionOutput(const std::string& output);

// "on#ADDRESS:PORT" (SSL) or "web#ADDRESS:PORT" (plain); a bare
// "ADDRESS:PORT" is plain. The line written into logs/.vostrel_info, or
// nullopt when malformed.
std::optional<std::string> endpointLine(const std::string& endpoint);

// Prepares the environment and logs/.vostrel_info, then execs the command.
// Answers only on failure: 2 for bad usage, 1 otherwise, with the error on
// stderr.
int runServer(const RunOptions& options);

}  // namespace vostrel::agent
