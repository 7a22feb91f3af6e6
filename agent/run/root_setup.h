// root_setup.h -- what `vostrel run` leaves in the server root before the server starts:
// logs/.vostrel_info, which the shim's identification reads (an Apache server's MPM name, an
// iPlanet 6 server's endpoints).
#pragma once

#include <optional>
#include <string>

#include "agent/identity/server_family.h"
#include "agent/run/run_options.h"

namespace vostrel::agent {

// The MPM that an "apache2 -V" / "apachectl -V" output names on its
// "Server MPM:" line, lowered; empty when there is none.
std::string mpmFromVersionOutput(const std::string& output);

// "on#ADDRESS:PORT" (SSL) or "web#ADDRESS:PORT" (plain); a bare
// "ADDRESS:PORT" is plain. The line written into logs/.vostrel_info, or
// nullopt when malformed.
std::optional<std::string> endpointLine(const std::string& endpoint);

// Writes what the family's shim reads below `root` (which ends in '/'), creating logs/ when
// something is to be written. Answers 0, or the exit status (2 for bad usage, 1 otherwise)
// with the error on stderr.
int prepareRoot(const FamilyTraits& family, const RunOptions& options, const std::string& root);

}  // namespace vostrel::agent
