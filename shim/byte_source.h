// byte_source.h -- where the bytes a capture call is given come from: the socket itself, or
// the plaintext a TLS library handed the server for an SSL connection.
//
// An SSL connection's socket bytes count at the server level only (they are ciphertext); its
// plaintext goes through the same request and response capture as a plain-HTTP connection's
// socket bytes, charged to sites and categories but never again to the server level.
#pragma once

#include <cstdint>

namespace vostrel {

enum class ByteSource : uint8_t {
  kSocket,        // a socket call (read, write, sendfile, ...)
  kTlsPlaintext,  // a TLS library call (SSL_read, SSL_write, ...) on a measured SSL connection
};

}  // namespace vostrel
