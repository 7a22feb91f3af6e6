// guarded_server.h -- the HTTP API's server: the library's request parser and routes behind an
// accept loop of our own, so that no client holds the surface for long or grows its memory.
//
// Each connection gets a thread of its own, up to a limit (beyond it a new connection is
// closed at once). A TLS handshake has its own bound; then each request, from the end of the
// previous response (or of the handshake) to the end of its own, has a deadline: a client that
// trickles bytes is cut off there. A request's head is capped in bytes and in lines before the
// library stores it, so huge headers cost at most the cap, authenticated or not.
//
// Thread-safety: routes and handlers are set before serve(); serve() runs on one thread;
// shutdown() may be called from any other.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vostrel::agent {

struct ServerLimits {
  int handshakeMs = 5000;         // a whole TLS handshake
  int requestMs = 10000;          // a whole request, read and answered
  std::size_t headBytes = 16384;  // request line and header lines together
  int headLines = 64;             // request line and header lines
  int connections = 64;           // served at once
  int requestsPerConnection = 100;
};

class GuardedServer : public httplib::Server {
 public:
  // With `tls` (taken over), every connection speaks TLS first.
  explicit GuardedServer(SSL_CTX* tls = nullptr, ServerLimits limits = {});
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds host:port (an address or a name; an IPv6 address without brackets), alone (a second
  // listener on it is refused); false with the reason in `why` and errno set (EADDRINUSE: the
  // address is taken).
  bool bindTo(const std::string& host, int port, std::string* why);
  // Accepts and serves until shutdown(); returns once every connection's thread has ended.
  void serve();
  void shutdown();

  const ServerLimits& limits() const { return limits_; }

 private:
  struct Connection;
  void handle(Connection& connection);

  SSL_CTX* tls_;
  ServerLimits limits_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};  // written to by shutdown(), read by serve()'s poll
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Connection> connections_;  // guarded by mutex_
};

}  // namespace vostrel::agent
