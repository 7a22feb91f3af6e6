// tls_context.h -- an OpenSSL server context from a web configuration's
// tls_server_config: certificate chain, key, protocol versions, client
// certificates; every file checked with an error that names it.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "agent/web/web_config.h"

namespace vostrel::agent {

// Configures `ctx`; on a failure answers false with the reason in `why`
// ("cert_file /x.pem: ..."). Conditions worth knowing that do not stop the
// agent (a certificate outside its validity) go to `warnings`.
bool configureTls(SSL_CTX& ctx, const TlsSettings& tls, std::string* why,
                  std::vector<std::string>* warnings);

}  // namespace vostrel::agent
