// web_fixture.h -- what the web configuration tests need from outside the
// agent: certificates and keys made by the openssl command, bcrypt hashes
// made by htpasswd, and a web configuration file that uses them.
#pragma once

#include <string>

namespace vostrel::testing {

// Files below `dir`, made with the openssl command line: a self-signed server
// certificate for 127.0.0.1 (CN and IP SAN) and its key, a second key that
// matches nothing, the same key encrypted, a CA and a client certificate it
// signed (with key).
struct TestPki {
  explicit TestPki(const std::string& dir);
  std::string cert, key, otherKey, encryptedKey, caCert, clientCert, clientKey;
};

// The bcrypt hash htpasswd makes of `password` (cost 5: fast tests).
std::string bcryptOf(const std::string& password);

// Runs a shell command; throws with its output when it fails.
std::string shell(const std::string& command);

}  // namespace vostrel::testing
