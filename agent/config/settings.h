// settings.h -- where this host's agent is: its directory and the address of
// its HTTP API, from the environment, the configuration file or the built-in
// defaults.
//
// The package sets both in /etc/vostrel/vostrel.yaml (agent_dir, listen), so
// the daemon, `vostrel run` and the viewing commands of one host agree without
// a setting of their own; a build without the package keeps the built-in
// defaults. Nothing here is cached: each call reads the file again.
#pragma once

#include <string>

namespace vostrel::agent {

inline constexpr const char* kConfigVariable = "VOSTREL_CONFIG";
inline constexpr const char* kDefaultConfigPath = "/etc/vostrel/vostrel.yaml";
inline constexpr const char* kApiVariable = "VOSTREL_API";
inline constexpr const char* kDefaultListen = "127.0.0.1:9787";

// A value and where it came from, for messages ("VOSTREL_API", "listen in
// FILE", "the default").
struct Setting {
  std::string value;
  std::string origin;
};

// The configuration file the commands read: $VOSTREL_CONFIG, else
// /etc/vostrel/vostrel.yaml.
std::string defaultConfigPath();

// Empty when `text` is a valid value of the key, else what is wrong with it.
std::string listenProblem(const std::string& text);    // ADDRESS:PORT
std::string agentDirProblem(const std::string& text);  // an absolute path

// $VOSTREL_AGENT_DIR, else agent_dir of the file at `configPath` (empty: the
// default file), else /opt/vostrel/agent; without a trailing '/'. A missing
// file counts as one without the key; an unreadable or malformed one, or a bad
// value, throws ConfigError with the file and line.
Setting resolveAgentDir(const std::string& configPath = {});

// The daemon's listen address: `option` (--listen) when given, else listen of
// the file, else 127.0.0.1:9787. Throws as resolveAgentDir.
Setting resolveListen(const std::string& option, const std::string& configPath);

// Where the viewing commands ask: `option` (--api), else $VOSTREL_API, else
// listen of the default file, else 127.0.0.1:9787. The first two may be a URL
// (http://ADDRESS:PORT/). A wildcard listen address stands for loopback. Throws
// ConfigError for a malformed value, naming where it came from.
Setting resolveApi(const std::string& option);

// "ADDRESS:PORT" or "http://ADDRESS:PORT[/]" into "ADDRESS:PORT"; empty when
// it is neither.
std::string apiAddress(const std::string& text);

}  // namespace vostrel::agent
