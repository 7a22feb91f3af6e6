// handshake_deadline.cc -- the handshake bound: a deadline per connection,
// checked by a callback of the connection's socket BIO before each transfer.
#include "agent/web/handshake_deadline.h"

#include <openssl/bio.h>

namespace vostrel::agent {
namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point at;
};

void freeDeadline(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Deadline*>(data);
}

// Per-connection deadline and per-context limit, each in the object's own
// extra data (an index is allocated once per process).
int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeDeadline);
  return index;
}

void freeLimit(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::chrono::milliseconds*>(data);
}

int contextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLimit);
  return index;
}

// Before each read or write of a connection still in its handshake: a
// result <= 0 makes the transfer fail without touching the socket.
long onTransfer(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*) {
  if (operation != BIO_CB_READ && operation != BIO_CB_WRITE) return result;
  auto* ssl = reinterpret_cast<SSL*>(BIO_get_callback_arg(bio));
  if (!ssl || !SSL_in_init(ssl)) return result;
  auto* deadline = static_cast<Deadline*>(SSL_get_ex_data(ssl, connectionIndex()));
  if (!deadline || Clock::now() < deadline->at) return result;
  // The socket's read does not run, so the retry flags of its last EAGAIN
  // would still say "try again": cleared, the failure is final.
  BIO_clear_retry_flags(bio);
  return -1;
}

void onInfo(const SSL* constSsl, int where, int) {
  // OpenSSL hands the connection as const; its extra data and BIO are ours to set.
  auto* ssl = const_cast<SSL*>(constSsl);
  BIO* bio = SSL_get_rbio(ssl);
  if (!bio) return;
  if ((where & SSL_CB_HANDSHAKE_START) && !SSL_get_ex_data(ssl, connectionIndex())) {
    auto* limit = static_cast<std::chrono::milliseconds*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (!limit) return;
    SSL_set_ex_data(ssl, connectionIndex(), new Deadline{Clock::now() + *limit});
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(ssl));
    BIO_set_callback_ex(bio, onTransfer);
    if (SSL_get_wbio(ssl) != bio) {
      BIO_set_callback_arg(SSL_get_wbio(ssl), reinterpret_cast<char*>(ssl));
      BIO_set_callback_ex(SSL_get_wbio(ssl), onTransfer);
    }
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    // Only the first handshake is bounded: later TLS 1.3 post-handshake
    // messages of a kept-alive connection are the HTTP timeouts' business.
    BIO_set_callback_ex(bio, nullptr);
    BIO_set_callback_ex(SSL_get_wbio(ssl), nullptr);
  }
}

}  // namespace

void limitHandshakes(SSL_CTX* ctx, std::chrono::milliseconds limit) {
  delete static_cast<std::chrono::milliseconds*>(SSL_CTX_get_ex_data(ctx, contextIndex()));
  SSL_CTX_set_ex_data(ctx, contextIndex(), new std::chrono::milliseconds(limit));
  SSL_CTX_set_info_callback(ctx, onInfo);
}

}  // namespace vostrel::agent
