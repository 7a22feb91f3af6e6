// tls_connection.cc -- sessions to connections, per thread.
#include "shim/tls_connection.h"

#include <cstring>

#include "common/base/process_state.h"
#include "common/counting/plain_counting.h"
#include "common/counting/slot_table.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/http2_capture.h"
#include "shim/reentry_guard.h"
#include "shim/slot_index.h"

namespace vostrel {

// Finds the measured socket behind a TLS session from three sources in turn: the library's own
// descriptor, the socket seen during the call, and a one-entry memory kept per thread. A candidate
// must pass isMeasuredSsl before it is answered, so a failed one falls through to the next source.
// A successful lookup or a handshake fills the memory, and freeing the session empties it.
__thread int tls_detail::depth __attribute__((tls_model("initial-exec"))) = 0;
__thread int tls_detail::callSocket __attribute__((tls_model("initial-exec"))) = -1;

namespace {

// The session this thread last found a connection for, and that connection.
__thread const TlsSession* lastSession __attribute__((tls_model("initial-exec"))) = nullptr;
__thread int lastSocket __attribute__((tls_model("initial-exec"))) = -1;

bool isMeasuredSsl(int d) {
  return d >= 0 && vostrelShimEnabled.load(std::memory_order_relaxed) &&
         isOpenMeasuredConnection(d) && typeOfSocket(d) == SocketKind::kSsl;
}

// SSL_get_fd, asked only of a session that has a read BIO (the library reports a missing one
// on its error queue).
int sessionSocket(const TlsSession* session) {
  auto getRbio = realTls_SSL_get_rbio();
  auto getFd = realTls_SSL_get_fd();
  if (getRbio == nullptr || getFd == nullptr || getRbio(session) == nullptr) return -1;
  return getFd(session);
}

}  // namespace

bool insideTlsCall() { return tls_detail::depth > 0 || insideShim(); }

int tlsConnectionFor(const TlsSession* session, int socketSeen) {
  int d = sessionSocket(session);
  if (!isMeasuredSsl(d)) d = socketSeen;
  // The memory holds one session: after A was found on 7 and then B on 9, A with no other evidence
  // gives -1.
  if (!isMeasuredSsl(d)) d = lastSession == session ? lastSocket : -1;
  if (!isMeasuredSsl(d)) return -1;
  lastSession = session;
  lastSocket = d;
  return d;
}

void rememberTlsConnection(const TlsSession* session, int socketSeen) {
  // An unmeasured socket leaves the earlier entry standing instead of clearing it.
  if (!isMeasuredSsl(socketSeen)) return;
  lastSession = session;
  lastSocket = socketSeen;
}

void forgetTlsSession(const TlsSession* session) {
  // The allocator may give a new session the freed address, which would then match the old entry
  // and inherit its socket.
  if (lastSession != session) return;
  lastSession = nullptr;
  lastSocket = -1;
}

bool tlsNegotiatedH2(const TlsSession* session) {
  auto selected = realTls_SSL_get0_alpn_selected();
  if (selected == nullptr) return false;
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  selected(session, &protocol, &length);
  // ALPN names carry no terminating null, so the length is compared before the two bytes are read.
  return protocol != nullptr && length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

void tlsNoteProtocol(int d, const TlsSession* session) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  ConnectionState& state = connectionStateFor(d, slot);
  if (state.protocol != kProtocolUnknown) return;
  // Asked once per connection, at its first plaintext (the handshake is over by then).
  if (tlsNegotiatedH2(session)) {
    PlainCountingSection section;
    beginHttp2(d, slot, state, /*upgraded=*/false);
  } else {
    state.protocol = kProtocolHttp1;
  }
}

}  // namespace vostrel
