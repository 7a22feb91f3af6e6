// run_supervise.h -- `vostrel run` once the environment is set: starts the server as a child,
// waits a few seconds until it has registered, says what is metered (family, endpoints,
// segment) or why nothing is, and then stays for a server that stays in the foreground.
#pragma once

#include <string>
#include <vector>

namespace vostrel::agent {

struct SuperviseOptions {
  std::string root;      // the server root, ending in '/'
  std::string agentDir;  // without a trailing '/'
  double waitSeconds = 10;
};

// Runs `command` (the environment already exported) and answers vostrel run's status:
// - 1 when the command cannot be run, or nothing got metered within the wait (no registration,
//   no endpoint, the workers unable to write the agent's log); a foreground server that is
//   not metered is stopped, since the command that ran it has given up on it;
// - the server's own status when it exits before registering;
// - 0 once a daemonizing server's launcher has exited and the process that stays is metered;
// - for a foreground server, its exit status (128 + signal), after forwarding the signals sent
//   to vostrel (not those a terminal sends the whole process group).
int superviseServer(const std::vector<std::string>& command, const SuperviseOptions& options);

}  // namespace vostrel::agent
