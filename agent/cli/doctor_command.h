// doctor_command.h -- `vostrel doctor [PID]`: what is measured on this host and, for each
// finding, what is wrong: the shim in the process, its descriptor and registration files,
// the segment, the modes and owners of the agent's directories, the workers' access, and
// whether the agent sees the server.
#pragma once

#include <optional>
#include <string>

namespace vostrel::agent {

struct DoctorOptions {
  std::optional<int> pid;              // one server (any of its processes); unset: all
  std::string api = "127.0.0.1:9787";  // where the agent answers
};

// One line per finding on stdout ("ok: ", "problem: ", "note: "); answers 1 when one is a
// problem, else 0.
int doctorCommand(const DoctorOptions& options);

}  // namespace vostrel::agent
