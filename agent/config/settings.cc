// settings.cc -- the agent's directory and API address from the environment,
// the configuration file or the defaults.
#include "agent/config/settings.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/config/config_error.h"
#include "agent/web/listen_address.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

// An unset variable and one set to nothing both give "", so the callers pass over either and go on
// to the next source.
std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Takes off every slash at the end but never the last character left: "/srv/a//" becomes "/srv/a",
// and "/" stays "/".
std::string withoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The scalar value of a top-level key, checked; nullopt when the file or the
// key is absent. Only this key is looked at: a mistake elsewhere in the file
// is the daemon's and `vostrel check`'s to report.
std::optional<std::string> fileValue(const std::string& path, const char* key,
                                     std::string (*problem)(const std::string&)) {
  std::ifstream in(path);
  if (!in) {
    // ENOTDIR means that a parent in the path is no directory, so the file is absent too. Other
    // errors, such as a refused permission, throw, so that an unreadable file is not silently
    // replaced by the default.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ConfigError(path + ": cannot read: " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, messages from 1.
    throw ConfigError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // The map test comes first because indexing a scalar document throws in yaml-cpp. An empty
  // document is a null node, no map, and so counts as a file without the key.
  if (!root.IsMap() || !root[key]) return std::nullopt;
  const YAML::Node node = root[key];
  const std::string where = path + ":" + std::to_string(node.Mark().line + 1) + ": ";
  // A key written without a value is a null node: present but not scalar, so it is refused here
  // and not taken for an absent key.
  if (!node.IsScalar()) throw ConfigError(where + key + " must be a single value");
  if (std::string why = problem(node.Scalar()); !why.empty()) {
    throw ConfigError(where + key + " \"" + node.Scalar() + "\": " + why);
  }
  return node.Scalar();
}

std::string configPathOr(const std::string& configPath) {
  return configPath.empty() ? defaultConfigPath() : configPath;
}

// A daemon listening on every address is reached on loopback.
std::string reachable(const std::string& listen) {
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) return listen;
  if (host == "0.0.0.0" || host == "*") return "127.0.0.1:" + std::to_string(port);
  if (host == "::") return "[::1]:" + std::to_string(port);
  return listen;
}

}  // namespace

std::string defaultConfigPath() {
  std::string path = fromEnvironment(kConfigVariable);
  return path.empty() ? kDefaultConfigPath : path;
}

// Stricter than splitListen alone: text that splits but leaves the host empty is refused as well.
std::string listenProblem(const std::string& text) {
  std::string host;
  int port = 0;
  if (!splitListen(text, host, port) || host.empty()) return "expected ADDRESS:PORT";
  return {};
}

std::string agentDirProblem(const std::string& text) {
  if (text.empty() || text.front() != '/') return "expected an absolute path";
  return {};
}

Setting resolveAgentDir(const std::string& configPath) {
  // A value from the environment ends the search before the file is opened, so a malformed file
  // does not matter then.
  if (std::string dir = fromEnvironment(files::kAgentDirVariable); !dir.empty()) {
    return {withoutTrailingSlash(dir), files::kAgentDirVariable};
  }
  const std::string path = configPathOr(configPath);
  if (auto dir = fileValue(path, "agent_dir", agentDirProblem)) {
    return {withoutTrailingSlash(*dir), "agent_dir in " + path};
  }
  return {files::kDefaultAgentDir, "the default"};
}

// The option is handed back as given, and the file is not opened for it. Unlike resolveApi, this
// keeps a wildcard address, since the daemon binds to it.
Setting resolveListen(const std::string& option, const std::string& configPath) {
  if (!option.empty()) return {option, "--listen"};
  const std::string path = configPathOr(configPath);
  if (auto listen = fileValue(path, "listen", listenProblem)) return {*listen, "listen in " + path};
  return {kDefaultListen, "the default"};
}

Setting resolveApi(const std::string& option) {
  // The order of the pairs is the precedence. The first text that is not empty decides: if it is
  // malformed the call throws, and no later source is tried.
  for (auto [text, origin] :
       {std::pair{option, "--api"}, std::pair{fromEnvironment(kApiVariable), kApiVariable}}) {
    if (text.empty()) continue;
    std::string address = apiAddress(text);
    if (address.empty()) {
      throw ConfigError(std::string(origin) + " \"" + text +
                        "\": expected ADDRESS:PORT or http://ADDRESS:PORT/");
    }
    return {reachable(address), origin};
  }
  const std::string path = defaultConfigPath();
  if (auto listen = fileValue(path, "listen", listenProblem)) {
    return {reachable(*listen), "listen in " + path};
  }
  return {kDefaultListen, "the default"};
}

std::string apiAddress(const std::string& text) {
  std::string address = text;
  if (constexpr std::string_view scheme = "http://"; address.starts_with(scheme)) {
    address.erase(0, scheme.size());
    if (address.ends_with('/')) address.pop_back();
  }
  return listenProblem(address).empty() ? address : std::string{};
}

}  // namespace vostrel::agent
