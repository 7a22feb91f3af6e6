// tls_connection.h -- finding the measured SSL connection behind a TLS session, and the
// per-thread guard of the TLS hooks.
//
// A session reading from a socket of its own answers SSL_get_fd (nginx, lighttpd). A server
// that feeds the library through BIOs of its own (Apache's mod_ssl) gives -1 there; its
// session's socket is then the one this thread read or wrote while the library's call was in
// progress (the BIO's callbacks run on the calling thread), or, when the call found its bytes
// already buffered, the one this thread last found for the same session. Only descriptors the
// shim knows as open measured SSL connections are ever answered.
//
// Thread-safety: all state is per thread (__thread, initial-exec); no lock, no allocation.
// The getters called (SSL_get_rbio, SSL_get_fd, SSL_get0_alpn_selected) read the session and
// push nothing onto the library's error queue.
#pragma once

#include "shim/tls_calls.h"

namespace vostrel {

namespace tls_detail {
// Depth of TLS hook calls on this thread: the outermost counts, inner ones (a library entry
// point reaching another through the interposed symbol) pass straight through.
extern __thread int depth __attribute__((tls_model("initial-exec")));
// The socket of a measured SSL connection this thread used during the outermost call; -1 none.
extern __thread int callSocket __attribute__((tls_model("initial-exec")));
}  // namespace tls_detail

// Called by the socket capture for a measured SSL connection's bytes: notes d when a TLS call
// is in progress on this thread.
inline void noteTlsSocket(int d) {
  if (tls_detail::depth > 0) tls_detail::callSocket = d;
}

// True when this thread is already inside a TLS hook (or the shim's own work).
bool insideTlsCall();

// Marks the outermost TLS call of this thread for the scope's life.
class TlsCallScope {
 public:
  TlsCallScope() {
    ++tls_detail::depth;
    tls_detail::callSocket = -1;
  }
  ~TlsCallScope() { --tls_detail::depth; }
  TlsCallScope(const TlsCallScope&) = delete;
  TlsCallScope& operator=(const TlsCallScope&) = delete;
  // The socket noted during the call so far (-1 none).
  int socketSeen() const { return tls_detail::callSocket; }
};

// The measured SSL connection of `session` after a call that saw `socketSeen` (-1 none), or -1
// when there is none or measurement is off. Remembers what it found for the session.
int tlsConnectionFor(const TlsSession* session, int socketSeen);

// After a handshake call: remembers `socketSeen` for the session when it is a measured SSL
// connection (the first request's bytes may arrive with the handshake's).
void rememberTlsConnection(const TlsSession* session, int socketSeen);

// The session is freed: this thread forgets it.
void forgetTlsSession(const TlsSession* session);

// True when the session negotiated HTTP/2 by ALPN.
bool tlsNegotiatedH2(const TlsSession* session);

// At connection d's first plaintext: whether it speaks HTTP/2 (ALPN selected "h2") or HTTP/1.
void tlsNoteProtocol(int d, const TlsSession* session);

}  // namespace vostrel
