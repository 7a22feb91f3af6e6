// web_config.h -- the web configuration file shared by Prometheus exporters
// (tls_server_config, basic_auth_users): its reading and its syntax checks.
//
// Only what the file says is checked here; whether the certificate and key
// load and match is checked where the TLS context is made (tls_context.h).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::agent {

// How a client certificate is asked for, as the format names the modes.
enum class ClientAuth {
  kNone,             // NoClientCert
  kRequest,          // RequestClientCert: asked for, not verified
  kRequireAny,       // RequireAnyClientCert: required, not verified
  kVerifyIfGiven,    // VerifyClientCertIfGiven
  kRequireAndVerify  // RequireAndVerifyClientCert
};

// TLS protocol versions as numbers (12 = TLS 1.2).
struct TlsSettings {
  std::string certFile;  // absolute, or relative to the working directory
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::kNone;
  int minVersion = 12;  // the format's default
  int maxVersion = 13;
};

struct BasicAuthUser {
  std::string name;
  std::string hash;  // bcrypt ($2a$, $2b$ or $2y$); never logged
};

struct WebConfig {
  std::optional<TlsSettings> tls;
  std::vector<BasicAuthUser> users;  // empty: no basic auth
};

// "FILE[:LINE]: what is wrong"; names users, never a hash.
class WebConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks the YAML text. `fileName` names it in errors and gives
// the directory that relative file names are taken from.
WebConfig parseWebConfig(const std::string& text, const std::string& fileName);

// Reads and parses the file; throws WebConfigError (also when unreadable).
WebConfig loadWebConfig(const std::string& path);

// Whether `hash` has the form of a bcrypt hash crypt(3) verifies:
// $2a$, $2b$ or $2y$, a cost from 04 to 31, 53 characters of salt and digest.
bool isBcryptHash(const std::string& hash);

// `name` taken relative to the directory of `file` unless absolute.
std::string besideFile(const std::string& file, const std::string& name);

}  // namespace vostrel::agent
