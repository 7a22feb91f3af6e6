// web_fixture.cc -- certificates with openssl(1), hashes with htpasswd(1).
#include "tests/agent/web_fixture.h"

#include <cstdio>
#include <stdexcept>

namespace vostrel::testing {

// The output is read to its end before pclose, so a command that prints more than a pipe holds
// cannot block. stderr is merged into it so that the exception carries the command's own error
// text.
std::string shell(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen: " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

// The order of the commands matters: the encrypted key is derived from the server key, and the
// client certificate needs both the CA and the request. Paths go into the commands unquoted, so
// dir must hold no spaces or shell characters.
TestPki::TestPki(const std::string& dir)
    : cert(dir + "/server.pem"),
      key(dir + "/server.key"),
      otherKey(dir + "/other.key"),
      encryptedKey(dir + "/encrypted.key"),
      caCert(dir + "/ca.pem"),
      clientCert(dir + "/client.pem"),
      clientKey(dir + "/client.key") {
  const std::string ca = dir + "/ca.key", csr = dir + "/client.csr";
  shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + key + " -out " + cert +
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + otherKey);
  // Encrypts the server's key, not otherKey, so with the right passphrase it still matches cert.
  shell("openssl pkey -in " + key + " -aes256 -passout pass:secret -out " + encryptedKey);
  shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + ca + " -out " + caCert +
        " -subj /CN=vostrel-test-ca");
  // Without -x509 this makes only a signing request; the CA turns it into a certificate in the
  // next step.
  shell("openssl req -newkey rsa:2048 -nodes -keyout " + clientKey + " -out " + csr +
        " -subj /CN=prometheus");
  shell("openssl x509 -req -days 2 -in " + csr + " -CA " + caCert + " -CAkey " + ca +
        " -CAcreateserial -out " + clientCert);
}

std::string bcryptOf(const std::string& password) {
  // "user:hash\n\n"
  std::string line = shell("htpasswd -nbBC 5 user '" + password + "'");
  // The hash lies between the first colon and the first line feed: for "user:HASH\n\n" colon is 4
  // and end is 9, so substr(5, 4) gives "HASH".
  std::size_t colon = line.find(':');
  std::size_t end = line.find('\n');
  return line.substr(colon + 1, end - colon - 1);
}

}  // namespace vostrel::testing
