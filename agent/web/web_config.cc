// web_config.cc -- reading the web configuration file: every key known, every
// value checked, errors with the file and line.
#include "agent/web/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vostrel::agent {
namespace {

// Keys of the shared format that this agent does not implement: refused by
// name rather than ignored, since each one would weaken or change what the
// file asks for.
constexpr const char* kUnsupportedTls[] = {"cipher_suites",
                                           "curve_preferences",
                                           "prefer_server_cipher_suites",
                                           "client_allowed_sans",
                                           "cert",
                                           "key"};
constexpr const char* kUnsupportedTop[] = {"http_server_config"};

// Carries the file name into the errors of the parsing functions. Both fail overloads throw and
// are marked noreturn, which is why callers go on after a failed check without a return of their
// own.
class Checker {
 public:
  explicit Checker(std::string fileName) : fileName_(std::move(fileName)) {}

  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& what) const {
    std::string where = fileName_;
    if (mark.line >= 0) where += ":" + std::to_string(mark.line + 1);
    throw WebConfigError(where + ": " + what);
  }
  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
    fail(at.Mark(), what);
  }

  // Refuses a node that is not a mapping, then a repeated, unsupported or unknown key, at the
  // key's own line. N is deduced from the array, so a list of unsupported keys can grow without a
  // change here.
  template <std::size_t N>
  void expectKeys(const YAML::Node& node, const char* what,
                  std::initializer_list<const char*> allowed,
                  const char* const (&unsupported)[N]) const {
    if (!node.IsMap()) fail(node, std::string(what) + " must be a mapping");
    std::set<std::string> seen;
    for (const auto& entry : node) {
      const std::string key = entry.first.Scalar();
      // A lookup by name yields a single entry, so without this check the other value of a
      // repeated key would go unnoticed.
      if (!seen.insert(key).second) fail(entry.first, "\"" + key + "\" appears twice in " + what);
      auto is = [&](const char* name) { return key == name; };
      if (std::any_of(allowed.begin(), allowed.end(), is)) continue;
      if (std::any_of(std::begin(unsupported), std::end(unsupported), is)) {
        fail(entry.first, "\"" + key + "\" in " + what + " is not supported by this agent");
      }
      std::string message = "unknown key \"" + key + "\" in " + what + " (expected ";
      for (const char* name : allowed) {
        // Compares pointers, not text: the first name goes without a comma, giving "(expected
        // tls_server_config, basic_auth_users)".
        if (name != *allowed.begin()) message += ", ";
        message += name;
      }
      fail(entry.first, message + ")");
    }
  }

  // Sequences, mappings, nulls and empty strings are refused at the node's line; `what` is the
  // name the message starts with.
  std::string text(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar() || node.Scalar().empty()) fail(node, what + " must be a non-empty value");
    return node.Scalar();
  }

  const std::string& fileName() const { return fileName_; }

 private:
  std::string fileName_;
};

// The match is exact, so "tls12" or "1.2" is refused. The numbers rise with the version, which
// lets readTls compare minimum and maximum directly.
int tlsVersion(const Checker& check, const YAML::Node& node, const char* what) {
  static const std::pair<const char*, int> kVersions[] = {
      {"TLS10", 10}, {"TLS11", 11}, {"TLS12", 12}, {"TLS13", 13}};
  std::string value = check.text(node, what);
  for (const auto& [name, version] : kVersions) {
    if (value == name) return version;
  }
  check.fail(node, std::string(what) + " \"" + value + "\" is not TLS10, TLS11, TLS12 or TLS13");
}

ClientAuth clientAuth(const Checker& check, const YAML::Node& node) {
  static const std::pair<const char*, ClientAuth> kModes[] = {
      {"NoClientCert", ClientAuth::kNone},
      {"RequestClientCert", ClientAuth::kRequest},
      {"RequireAnyClientCert", ClientAuth::kRequireAny},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify}};
  std::string value = check.text(node, "client_auth_type");
  for (const auto& [name, mode] : kModes) {
    if (value == name) return mode;
  }
  check.fail(node, "client_auth_type \"" + value +
                       "\" is not NoClientCert, RequestClientCert, RequireAnyClientCert, "
                       "VerifyClientCertIfGiven or RequireAndVerifyClientCert");
}

// Checks the key names first, then the required files, then how the values fit together. The files
// themselves are not opened here.
TlsSettings readTls(const Checker& check, const YAML::Node& node) {
  check.expectKeys(
      node, "tls_server_config",
      {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version", "max_version"},
      kUnsupportedTls);
  TlsSettings tls;
  // Reading a missing key's node would raise yaml-cpp's own exception, so both keys are tested
  // before use and reported by name at the section's line.
  for (const char* required : {"cert_file", "key_file"}) {
    if (!node[required]) check.fail(node, std::string("tls_server_config has no ") + required);
  }
  tls.certFile = besideFile(check.fileName(), check.text(node["cert_file"], "cert_file"));
  tls.keyFile = besideFile(check.fileName(), check.text(node["key_file"], "key_file"));
  if (node["client_ca_file"]) {
    tls.clientCaFile =
        besideFile(check.fileName(), check.text(node["client_ca_file"], "client_ca_file"));
  }
  if (node["client_auth_type"]) tls.clientAuth = clientAuth(check, node["client_auth_type"]);
  bool verifies = tls.clientAuth == ClientAuth::kVerifyIfGiven ||
                  tls.clientAuth == ClientAuth::kRequireAndVerify;
  // The default mode does not verify, so on this path client_auth_type was given in the file and
  // its text can go into the message.
  if (verifies && tls.clientCaFile.empty()) {
    check.fail(node, "client_auth_type " + node["client_auth_type"].Scalar() +
                         " needs a client_ca_file to verify against");
  }
  // The reverse case: a CA that no mode verifies against would suggest a check of client
  // certificates that does not take place.
  if (!tls.clientCaFile.empty() && !verifies) {
    check.fail(node["client_ca_file"],
               "client_ca_file is given but client_auth_type does not verify client "
               "certificates (VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  if (node["min_version"]) tls.minVersion = tlsVersion(check, node["min_version"], "min_version");
  if (node["max_version"]) tls.maxVersion = tlsVersion(check, node["max_version"], "max_version");
  // A version left out keeps its default and still takes part: max_version TLS11 alone fails,
  // because the default minimum 12 is above 11.
  if (tls.minVersion > tls.maxVersion) {
    check.fail(node, "min_version is above max_version");
  }
  return tls;
}

std::vector<BasicAuthUser> readUsers(const Checker& check, const YAML::Node& node) {
  std::vector<BasicAuthUser> users;
  // A bare "basic_auth_users:" is null and counts as no users, so the server then runs without
  // basic auth.
  if (node.IsNull()) return users;
  if (!node.IsMap()) check.fail(node, "basic_auth_users must map user names to bcrypt hashes");
  std::set<std::string> names;
  for (const auto& entry : node) {
    BasicAuthUser user;
    user.name = check.text(entry.first, "a user name");
    // The client sends "name:password": a colon in the name could never match.
    if (user.name.find(':') != std::string::npos) {
      check.fail(entry.first, "user name \"" + user.name + "\" contains a colon");
    }
    if (!names.insert(user.name).second) {
      check.fail(entry.first, "user \"" + user.name + "\" appears twice");
    }
    // The message names the user and leaves the rejected value out, since it could be a password
    // typed in place of its hash.
    if (!entry.second.IsScalar() || !isBcryptHash(entry.second.Scalar())) {
      check.fail(entry.second, "the hash of user \"" + user.name +
                                   "\" is not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31)");
    }
    user.hash = entry.second.Scalar();
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace

bool isBcryptHash(const std::string& hash) {
  // The length is tested first, so the fixed positions read below exist: 7 characters of prefix
  // such as "$2b$12$", then 53 more.
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  // Both characters are known to be digits here: "04" gives 4, the lowest cost accepted, and "32"
  // is refused.
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

// With the file /etc/agent/web.yml, "server.pem" becomes "/etc/agent/server.pem". A file name
// without a slash leaves the name as it is, relative to the working directory.
std::string besideFile(const std::string& file, const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return name;
  return file.substr(0, slash + 1) + name;
}

WebConfig parseWebConfig(const std::string& text, const std::string& fileName) {
  Checker check(fileName);
  WebConfig config;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return config;  // the format's "nothing": plain HTTP, no users
    check.expectKeys(root, "the web configuration", {"tls_server_config", "basic_auth_users"},
                     kUnsupportedTop);
    // expectKeys has left two possible names, each at most once, so an entry that is not
    // basic_auth_users must be tls_server_config.
    for (const auto& entry : root) {
      if (entry.first.Scalar() == "basic_auth_users") {
        config.users = readUsers(check, entry.second);
      } else if (entry.second.IsNull()) {
        // A null value has no line of its own: name the key's.
        check.fail(entry.first, "tls_server_config is empty (it needs cert_file and key_file)");
      } else {
        config.tls = readTls(check, entry.second);
      }
    }
  } catch (const YAML::Exception& e) {
    // Turns yaml-cpp's errors into WebConfigError with file and line. Errors thrown by the Checker
    // are not YAML exceptions and pass this handler unchanged.
    check.fail(e.mark, e.msg);
  }
  return config;
}

WebConfig loadWebConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WebConfigError(path + ": cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  // An empty file sets the failbit on text, but str() still gives an empty string, which parses as
  // null and yields the default configuration.
  text << in.rdbuf();
  return parseWebConfig(text.str(), path);
}

}  // namespace vostrel::agent
