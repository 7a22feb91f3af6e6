// loopback_client.h -- a small blocking HTTP/1.1 client over 127.0.0.1 for tests that drive a
// server and must know exactly how many bytes went each way.
//
// One LoopbackConnection is one TCP connection; use it from one thread. Every method waits at
// most the connection's timeout (5 s by default) and reports failure instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vostrel::testing {

// A loopback port that was free a moment ago (bound to port 0, then released).
int freeLoopbackPort();

struct HttpResponse {
  int status = 0;       // from the status line; 0 when unreadable
  std::string headers;  // status line and header lines, up to and including the empty line
  std::string body;
  size_t wireBytes = 0;  // headers.size() + body.size()
  // Value of a header (first occurrence, name compared exactly), or "" when absent.
  std::string header(const std::string& name) const;
};

class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Connects to 127.0.0.1:port, retrying until the timeout while the port refuses.
  bool open(int port);
  // Sends all of `bytes`; false on error.
  bool send(const std::string& bytes);
  // Reads one response framed by Content-Length; false on error, timeout or early close.
  bool receive(HttpResponse* response);
  // send() then receive().
  bool exchange(const std::string& request, HttpResponse* response);
  // Closes now (idempotent).
  void close();
  // True when the peer has closed (a read returns end of stream within the timeout).
  bool peerClosed();

  size_t bytesSent() const { return sent_; }
  size_t bytesReceived() const { return received_; }

 private:
  int socket_ = -1;
  std::chrono::milliseconds timeout_;
  size_t sent_ = 0;
  size_t received_ = 0;
  std::string buffered_;
};

// "GET <path> HTTP/1.1\r\nHost: <host>\r\n<extra>\r\n".
std::string getRequest(const std::string& path, const std::string& host,
                       const std::string& extra = "");

}  // namespace vostrel::testing
