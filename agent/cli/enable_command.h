// enable_command.h -- `vostrel enable|disable apache2|nginx|lighttpd`: the systemd drop-in
// that starts a distribution's server unit with the shim preloaded and the settings its
// readers take, and the group membership its workers need to reach the agent's directory.
#pragma once

#include <span>
#include <string>

#include "agent/identity/server_family.h"

namespace vostrel::agent {

// A server as Debian installs it: its unit, configuration and workers' user.
struct InstalledServer {
  const char* name;          // the argument of enable/disable
  const char* unit;          // systemd unit, without ".service"
  ServerFamily family;       // its shim library and WEB_SERVER (server_family.h)
  const char* serverRoot;    // WEB_SERVER_ROOT
  const char* serverConfig;  // VOSTREL_SERVER_CONFIG
  const char* workerUser;    // the user its workers run as
};

std::span<const InstalledServer> installedServers();
const InstalledServer* installedServerNamed(const std::string& name);

struct EnableOptions {
  std::string server;  // a name of installedServers()
  bool print = false;  // --print: show the drop-in, write and run nothing
  std::string root;    // --root: a prefix for every path written (a test tree); empty: "/"
  std::string shim;    // --shim; empty: found as `vostrel run` finds it
};

// "<root>/etc/systemd/system/<unit>.service.d/vostrel.conf".
std::string dropInPath(const InstalledServer& server, const std::string& root);

// The drop-in's text for the shim's path, the agent directory and the agent's group; the
// state directory is "<agent dir>/<unit>".
std::string dropInText(const InstalledServer& server, const std::string& shim,
                       const std::string& agentDir, const std::string& group);

// The group the servers share with the agent: VOSTREL_GROUP, else "vostrel".
std::string agentGroupName();

// enable: writes the drop-in and the state directory, adds the workers' user to the agent's
// group, reloads systemd when it runs (not under --root: then it says what to run). Answers
// the exit status, the failure on stderr.
int enableCommand(const EnableOptions& options);

// disable: removes the drop-in (and its directory when empty) and reloads systemd.
int disableCommand(const EnableOptions& options);

}  // namespace vostrel::agent
