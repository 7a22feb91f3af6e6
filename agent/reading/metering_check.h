// metering_check.h -- whether a registered server is metered, from the files it left: the
// registration file of its root (which descriptor file it announced), that descriptor, its
// segment, and whether the server's workers can reach the agent's log and config directory.
// `vostrel run` and `vostrel doctor` report the same findings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/identity/descriptor.h"

namespace vostrel::agent {

// Where a server root's registration file is: $VOSTREL_STATE_DIR/.vostrel when that is set
// (a root the server cannot write), else "<root>logs/.vostrel". `root` ends in '/'.
std::string registrationFileOf(const std::string& root);

// A small regular file's whole text (never waiting on a FIFO); nullopt when it cannot be read.
std::optional<std::string> fileText(const std::string& path);

// The descriptor file a registration file's text names ("File=" line); empty when none.
std::string announcedDescriptor(const std::string& registrationText);

// Why the agent gets nothing from a registered server, one line each; empty when it is
// metered: no endpoint in the descriptor, the segment gone, the workers' user (the segment's
// owner) unable to write the agent's log.
std::vector<std::string> meteringProblems(const Descriptor& descriptor,
                                          const std::string& agentDir);

// "apache (APACHE), segment 123 (4 buckets), endpoints 127.0.0.1:80, *:443, descriptor PATH".
std::string describeRegistration(const Descriptor& descriptor);

// The adapter log's lines after byte `offset`, at most `limit` of the last ones.
std::vector<std::string> logLinesSince(const std::string& logPath, long offset, std::size_t limit);

// What the adapter log's lines tell about a server that registered nothing: no configuration
// read, no endpoint found; empty when they say neither. `final` (when given) tells whether the
// reason is one after which the shim never tries again (no port found, no segment).
std::string reasonFromLog(const std::vector<std::string>& lines, bool* final = nullptr);

}  // namespace vostrel::agent
