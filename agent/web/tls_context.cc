// tls_context.cc -- loading and checking the TLS files into a server context.
#include "agent/web/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vostrel::agent {
namespace {

// The oldest queued OpenSSL error as text (the queue is then emptied).
std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail from OpenSSL";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Opening it first gives the system's reason (missing, no permission)
// rather than OpenSSL's generic one.
bool readable(const char* key, const std::string& path, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(why, std::string(key) + " " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return true;
}

// No prompt on the terminal for an encrypted key: it simply fails to load.
int noPassword(char*, int, int, void*) { return 0; }

int versionConstant(int version) {
  switch (version) {
    case 10:
      return TLS1_VERSION;
    case 11:
      return TLS1_1_VERSION;
    case 12:
      return TLS1_2_VERSION;
    default:
      return TLS1_3_VERSION;
  }
}

// The modes that ask for a certificate without verifying it take any.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

void checkValidity(SSL_CTX& ctx, const TlsSettings& tls, std::vector<std::string>* warnings) {
  X509* cert = SSL_CTX_get0_certificate(&ctx);
  if (!cert || !warnings) return;
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    warnings->push_back("the certificate in " + tls.certFile + " has expired");
  } else if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    warnings->push_back("the certificate in " + tls.certFile + " is not valid yet");
  }
}

}  // namespace

bool configureTls(SSL_CTX& ctx, const TlsSettings& tls, std::string* why,
                  std::vector<std::string>* warnings) {
  ERR_clear_error();
  if (!readable("cert_file", tls.certFile, why) || !readable("key_file", tls.keyFile, why)) {
    return false;
  }
  if (!tls.clientCaFile.empty() && !readable("client_ca_file", tls.clientCaFile, why)) {
    return false;
  }
  SSL_CTX_set_default_passwd_cb(&ctx, noPassword);
  if (SSL_CTX_use_certificate_chain_file(&ctx, tls.certFile.c_str()) != 1) {
    return fail(why, "cert_file " + tls.certFile + ": no PEM certificate (" + sslError() + ")");
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> keyFile(std::fopen(tls.keyFile.c_str(), "rb"),
                                                          std::fclose);
  EVP_PKEY* key =
      keyFile ? PEM_read_PrivateKey(keyFile.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!key) {
    return fail(
        why, "key_file " + tls.keyFile + ": no unencrypted PEM private key (" + sslError() + ")");
  }
  // use_PrivateKey compares the key with the certificate already loaded.
  bool used = SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  EVP_PKEY_free(key);
  if (!used) {
    ERR_clear_error();
    return fail(why, "key_file " + tls.keyFile + " does not match the certificate in cert_file " +
                         tls.certFile);
  }
  if (SSL_CTX_set_min_proto_version(&ctx, versionConstant(tls.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(&ctx, versionConstant(tls.maxVersion)) != 1) {
    return fail(why, "min_version/max_version: not available (" + sslError() + ")");
  }
  // A client cannot make the agent renegotiate (each renegotiation would be
  // a handshake outside the bound).
  SSL_CTX_set_options(&ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  switch (tls.clientAuth) {
    case ClientAuth::kNone:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequest:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAny);
      break;
    case ClientAuth::kRequireAny:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
      break;
    case ClientAuth::kVerifyIfGiven:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerify:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  if (!tls.clientCaFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.clientCaFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(&ctx, tls.clientCaFile.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return fail(
          why, "client_ca_file " + tls.clientCaFile + ": no PEM certificate (" + sslError() + ")");
    }
    SSL_CTX_set_client_CA_list(&ctx, names);  // takes the list
  }
  checkValidity(ctx, tls, warnings);
  return true;
}

}  // namespace vostrel::agent
