// handshake_deadline.h -- a bound on the whole of a TLS handshake.
//
// The HTTP server waits at most its read timeout for each piece of a
// handshake, so a client that trickles a byte now and then would hold a
// worker thread for ever. With the bound, the first read or write after it
// fails and the connection is closed: a handshake ends within the bound plus
// one read timeout.
//
// Thread-safety: the callbacks run on the connection's own thread and touch
// only that connection's state.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

namespace vostrel::agent {

// Installs the bound on every connection `ctx` makes from now on (it uses the
// context's info callback).
void limitHandshakes(SSL_CTX* ctx, std::chrono::milliseconds limit);

}  // namespace vostrel::agent
