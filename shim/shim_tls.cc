// shim_tls.cc -- the TLS library hooks: SSL_read, SSL_read_ex, SSL_write, SSL_write_ex and
// SSL_sendfile count the plaintext of a measured SSL connection through the same request and
// response capture as plain HTTP; SSL_peek and SSL_peek_ex count nothing (the bytes stay for
// the next read); SSL_accept and SSL_do_handshake only learn the session's socket, SSL_free
// forgets it.
//
// Every hook returns what the library returned and leaves errno, the session's error state and
// the library's error queue as the call left them: after the call only getters are asked. A
// call that returns 0 or less (an error, SSL_ERROR_WANT_READ/WRITE, a handshake or
// renegotiation in progress) counts nothing; the retry that succeeds counts what it returns.
// With VOSTREL_TLS=bytes every hook only passes the call through.
#include <sys/types.h>

#include <cstddef>

#include "common/base/process_state.h"
#include "shim/byte_source.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"
#include "shim/tls_calls.h"
#include "shim/tls_connection.h"
#include "shim/tls_hooks.h"
#include "shim/tls_mode.h"

using vostrel::ByteSource;
using vostrel::TlsCallScope;
using vostrel::TlsSession;

namespace {

// Bytes mode, measurement off in this process, or a call from inside another hook's work.
bool passThrough() {
  return !vostrel::tlsPlaintextMode() ||
         !vostrel::vostrelShimEnabled.load(std::memory_order_relaxed) || vostrel::insideTlsCall();
}

// The connection whose plaintext this is, or -1; its protocol known from here on.
int plaintextConnection(const TlsSession* session, int socketSeen) {
  int d = vostrel::tlsConnectionFor(session, socketSeen);
  if (d >= 0) vostrel::tlsNoteProtocol(d, session);
  return d;
}

void countRead(const TlsSession* session, const void* data, size_t length, int socketSeen) {
  vostrel::ShimScope scope;
  vostrel::ErrnoKeeper keepErrno;
  int d = plaintextConnection(session, socketSeen);
  if (d < 0) return;
  vostrel::captureRequest(d, static_cast<const char*>(data), length, static_cast<ssize_t>(length),
                          ByteSource::kTlsPlaintext);
}

void countWrite(const TlsSession* session, const void* data, size_t length, int socketSeen) {
  vostrel::ShimScope scope;
  vostrel::ErrnoKeeper keepErrno;
  int d = plaintextConnection(session, socketSeen);
  if (d < 0) return;
  vostrel::captureResponse(d, static_cast<const char*>(data), length, static_cast<ssize_t>(length),
                           ByteSource::kTlsPlaintext);
}

void countFile(const TlsSession* session, ssize_t sent, int socketSeen) {
  vostrel::ShimScope scope;
  vostrel::ErrnoKeeper keepErrno;
  int d = plaintextConnection(session, socketSeen);
  if (d < 0) return;
  vostrel::captureFileBytes(d, sent, ByteSource::kTlsPlaintext);
}

void remember(const TlsSession* session, int socketSeen) {
  vostrel::ShimScope scope;
  vostrel::ErrnoKeeper keepErrno;
  vostrel::rememberTlsConnection(session, socketSeen);
}

// The outermost call under a TlsCallScope: the result and the socket the call used.
template <class Real, class... Args>
auto tracked(int* socketSeen, Real real, Args... args) {
  TlsCallScope call;
  auto result = real(args...);
  *socketSeen = call.socketSeen();
  return result;
}

// SSL_accept and SSL_do_handshake: nothing to count, only the socket the session uses.
template <class Real>
int handshake(Real real, TlsSession* session) {
  if (real == nullptr) return -1;
  if (passThrough()) return real(session);
  int seen = -1;
  int result = tracked(&seen, real, session);
  remember(session, seen);
  return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SSL_read(TlsSession* session, void* buffer, int count) {
  auto real = vostrel::realTls_SSL_read();
  if (real == nullptr) return -1;
  if (passThrough()) return real(session, buffer, count);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count);
  if (result > 0) countRead(session, buffer, static_cast<size_t>(result), seen);
  return result;
}

__attribute__((visibility("default"))) int SSL_read_ex(TlsSession* session, void* buffer,
                                                       size_t count, size_t* received) {
  auto real = vostrel::realTls_SSL_read_ex();
  if (real == nullptr) return 0;
  if (passThrough()) return real(session, buffer, count, received);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count, received);
  if (result == 1 && received != nullptr && *received > 0) {
    countRead(session, buffer, *received, seen);
  }
  return result;
}

__attribute__((visibility("default"))) int SSL_peek(TlsSession* session, void* buffer, int count) {
  auto real = vostrel::realTls_SSL_peek();
  if (real == nullptr) return -1;
  if (passThrough()) return real(session, buffer, count);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count);
  remember(session, seen);
  return result;
}

__attribute__((visibility("default"))) int SSL_peek_ex(TlsSession* session, void* buffer,
                                                       size_t count, size_t* received) {
  auto real = vostrel::realTls_SSL_peek_ex();
  if (real == nullptr) return 0;
  if (passThrough()) return real(session, buffer, count, received);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count, received);
  remember(session, seen);
  return result;
}

__attribute__((visibility("default"))) int SSL_write(TlsSession* session, const void* buffer,
                                                     int count) {
  auto real = vostrel::realTls_SSL_write();
  if (real == nullptr) return -1;
  if (passThrough()) return real(session, buffer, count);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count);
  // Partial writes return what went out; a retry after WANT_WRITE returns the whole buffer.
  if (result > 0) countWrite(session, buffer, static_cast<size_t>(result), seen);
  return result;
}

__attribute__((visibility("default"))) int SSL_write_ex(TlsSession* session, const void* buffer,
                                                        size_t count, size_t* written) {
  auto real = vostrel::realTls_SSL_write_ex();
  if (real == nullptr) return 0;
  if (passThrough()) return real(session, buffer, count, written);
  int seen = -1;
  int result = tracked(&seen, real, session, buffer, count, written);
  if (result == 1 && written != nullptr && *written > 0) {
    countWrite(session, buffer, *written, seen);
  }
  return result;
}

__attribute__((visibility("default"))) ssize_t SSL_sendfile(TlsSession* session, int file,
                                                            off_t offset, size_t size, int flags) {
  auto real = vostrel::realTls_SSL_sendfile();
  if (real == nullptr) return -1;
  if (passThrough()) return real(session, file, offset, size, flags);
  int seen = -1;
  ssize_t sent = tracked(&seen, real, session, file, offset, size, flags);
  if (sent > 0) countFile(session, sent, seen);
  return sent;
}

__attribute__((visibility("default"))) int SSL_accept(TlsSession* session) {
  return handshake(vostrel::realTls_SSL_accept(), session);
}

__attribute__((visibility("default"))) int SSL_do_handshake(TlsSession* session) {
  return handshake(vostrel::realTls_SSL_do_handshake(), session);
}

__attribute__((visibility("default"))) void SSL_free(TlsSession* session) {
  auto real = vostrel::realTls_SSL_free();
  if (real == nullptr) return;
  // A new session may get the same address: nothing of this one may carry over.
  if (session != nullptr) vostrel::forgetTlsSession(session);
  real(session);
}

}  // extern "C"
