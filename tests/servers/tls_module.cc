// tls_module.cc -- the test server's HTTPS side, a module linked to libssl that the server loads
// with dlopen: keep-alive HTTP/1.1 over TLS on a non-blocking socket, through the calls a real
// server makes (SSL_read or SSL_read_ex, SSL_peek_ex before each read, SSL_write or
// SSL_write_ex with partial writes enabled, retried on SSL_ERROR_WANT_READ/WRITE).
//
// The session reads and writes the socket either through the library's socket BIO (SSL_get_fd
// answers the socket, as with nginx) or through a BIO of the module's own whose callbacks call
// read and write on the socket (SSL_get_fd answers -1, as with Apache's mod_ssl). Every call
// checks that the library's error queue is empty afterwards and that a failed call reports
// only WANT_READ or WANT_WRITE: anything else ends the connection, which the test sees as
// missing responses. ALPN: "h2" is selected when the client offers it (the module still
// answers HTTP/1.1), else "http/1.1".
//
// Paths: /status/<code> (that status, small body), /body/<n> (200, <n> bytes of a pattern),
// /renegotiate (200; a TLS 1.2 session then renegotiates), anything else (200, small body).
// "Connection: close" ends the connection after the answer.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Module {
  SSL_CTX* context;
  bool ownBio;
  bool readEx;
  bool writeEx;
};

// -- the module's own BIO: the socket through read and write, inside the library's calls --
int bioWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = write(fd, data, static_cast<size_t>(length));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = read(fd, data, static_cast<size_t>(length));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* ownMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vostrel test");
    BIO_meth_set_write(m, &bioWrite);
    BIO_meth_set_read(m, &bioRead);
    BIO_meth_set_ctrl(m, &bioControl);
    return m;
  }();
  return method;
}

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned inLength, void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  static const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (const unsigned char* protocol : {h2, h1}) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, protocol, protocol[0] + 1u, in, inLength) ==
        OPENSSL_NPN_NEGOTIATED) {
      *out = selected;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Waits for what the failed call asked for; false when the call failed otherwise, when the
// library left something on its error queue, or when the server stops.
bool retry(SSL* ssl, int fd, int result, const std::atomic<bool>* stop) {
  int error = SSL_get_error(ssl, result);
  short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                 : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                 : 0;
  if (events == 0) return false;  // the peer went away, or a real error
  if (ERR_peek_error() != 0) {
    std::fprintf(stderr, "tls module: error queue not empty after a retry\n");
    return false;
  }
  pollfd wait{fd, events, 0};
  while (!stop->load()) {
    if (poll(&wait, 1, 200) != 0) return true;
  }
  return false;
}

bool cleanQueue() {
  if (ERR_peek_error() == 0) return true;
  std::fprintf(stderr, "tls module: error queue not empty after a successful call\n");
  return false;
}

// Up to `size` bytes into `buffer`, SSL_peek_ex first (the bytes stay for the read).
long readSome(const Module& m, SSL* ssl, int fd, char* buffer, size_t size,
              const std::atomic<bool>* stop) {
  for (;;) {
    size_t peeked = 0;
    int result = SSL_peek_ex(ssl, buffer, 1, &peeked);
    if (result != 1) {
      if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!retry(ssl, fd, result, stop)) return -1;
      continue;
    }
    if (!cleanQueue()) return -1;
    if (m.readEx) {
      size_t got = 0;
      result = SSL_read_ex(ssl, buffer, size, &got);
      if (result == 1) return cleanQueue() ? static_cast<long>(got) : -1;
    } else {
      result = SSL_read(ssl, buffer, static_cast<int>(size));
      if (result > 0) return cleanQueue() ? result : -1;
    }
    if (!retry(ssl, fd, result, stop)) return -1;
  }
}

bool writeAll(const Module& m, SSL* ssl, int fd, const char* data, size_t length,
              const std::atomic<bool>* stop) {
  while (length > 0) {
    size_t chunk = length < 65536 ? length : 65536;
    size_t written = 0;
    int result;
    if (m.writeEx) {
      result = SSL_write_ex(ssl, data, chunk, &written);
    } else {
      result = SSL_write(ssl, data, static_cast<int>(chunk));
      if (result > 0) written = static_cast<size_t>(result);
    }
    if (written > 0) {
      if (!cleanQueue()) return false;
      data += written;  // a partial write: the rest goes in the next call
      length -= written;
      continue;
    }
    if (!retry(ssl, fd, result, stop)) return false;
  }
  return true;
}

std::string response(const std::string& path) {
  int code = 200;
  std::string body = "tls\n";
  if (path.rfind("/status/", 0) == 0) code = std::atoi(path.c_str() + 8);
  if (path.rfind("/body/", 0) == 0) {
    size_t n = std::strtoul(path.c_str() + 6, nullptr, 10);
    body.resize(n);
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
  }
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d X\r\nContent-Length: %zu\r\nX-Worker-Pid: %d\r\n\r\n", code,
                body.size(), static_cast<int>(getpid()));
  return head + body;
}

void serve(const Module& m, SSL* ssl, int fd, const std::atomic<bool>* stop) {
  for (;;) {
    int result = SSL_accept(ssl);
    if (result == 1) break;
    if (!retry(ssl, fd, result, stop)) return;
  }
  std::string pending;
  char buffer[7];  // small reads: heads arrive over many calls
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      long got = readSome(m, ssl, fd, buffer, sizeof buffer, stop);
      if (got <= 0) return;
      pending.append(buffer, static_cast<size_t>(got));
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    size_t space = head.find(' ');
    std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    // A TLS 1.2 session renegotiates after this answer: the client's next request arrives
    // behind a new handshake, inside the server's next reads.
    if (path == "/renegotiate" && SSL_version(ssl) == TLS1_2_VERSION) SSL_renegotiate(ssl);
    std::string answer = response(path);
    if (!writeAll(m, ssl, fd, answer.data(), answer.size(), stop)) return;
    if (head.find("Connection: close") != std::string::npos) {
      SSL_shutdown(ssl);
      return;
    }
  }
}

}  // namespace

extern "C" {

// The module's state for the certificate and key; null (reason on stderr) when they do not
// load. `ownBio`, `readEx`, `writeEx` choose the calls made.
__attribute__((visibility("default"))) void* vostrel_tls_module(const char* certificate,
                                                                const char* key, int ownBio,
                                                                int readEx, int writeEx) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_file(context, certificate, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "tls module: cannot load %s / %s\n", certificate, key);
    return nullptr;
  }
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_alpn_select_cb(context, &selectProtocol, nullptr);
  return new Module{context, ownBio != 0, readEx != 0, writeEx != 0};
}

// Serves the connected, non-blocking socket until the peer or `stop` ends it; closes it.
__attribute__((visibility("default"))) void vostrel_tls_serve(void* module, int fd,
                                                              const std::atomic<bool>* stop) {
  const Module& m = *static_cast<const Module*>(module);
  // A small send buffer: a large body fills it, so writes end partial and wait for WANT_WRITE.
  int sendBuffer = 16384;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  SSL* ssl = SSL_new(m.context);
  if (m.ownBio) {
    BIO* bio = BIO_new(ownMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
  } else {
    SSL_set_fd(ssl, fd);
  }
  serve(m, ssl, fd, stop);
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
}

}  // extern "C"
