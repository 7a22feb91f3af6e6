// loopback_client.cc -- blocking loopback HTTP client for tests.
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vostrel::testing {

// Binds without listening, reads the port back and closes the socket, so another process may take
// the port before the caller uses it. Answers -1 when a step fails.
int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // sin_port is still 0 here, which lets the kernel pick a free port; getsockname is needed to
  // learn which one it was.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  return port;
}

std::string HttpResponse::header(const std::string& name) const {
  // The leading line break ties the match to the start of a line, so "Content-Length" is not found
  // inside "X-Content-Length:". In "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" the 17-byte key
  // matches at 15, the space at 32 is skipped and the value is the "3" at 33.
  std::string key = "\r\n" + name + ":";
  size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < headers.size() && headers[at] == ' ') ++at;
  size_t end = headers.find("\r\n", at);
  return headers.substr(at, end - at);
}

LoopbackConnection::LoopbackConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

LoopbackConnection::~LoopbackConnection() { close(); }

bool LoopbackConnection::open(int port) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // Each attempt gets a fresh socket, as one whose connect failed cannot portably be reused. The
    // deadline is checked after the attempt, so even a zero timeout tries once.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socket_ = s;
      return true;
    }
    ::close(s);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LoopbackConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  sent_ += done;
  return true;
}

namespace {

// Reads what is available into `into`; false on error, end of stream or timeout.
bool readMore(int socket, std::chrono::milliseconds timeout, std::string* into, size_t* counted) {
  pollfd wait{socket, POLLIN, 0};
  int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buffer[8192];
  ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into->append(buffer, static_cast<size_t>(n));
  *counted += static_cast<size_t>(n);
  return true;
}

}  // namespace

// Takes one response from the front of buffered_; bytes read past its end stay there for the next
// call. A failed call erases nothing from the buffer, though headers and status may already be
// filled in.
bool LoopbackConnection::receive(HttpResponse* response) {
  if (socket_ < 0) return false;
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(socket_, timeout_, &buffered_, &received_)) return false;
  }
  response->headers = buffered_.substr(0, end + 4);
  // Without a space, find gives npos and adding 1 wraps to 0, so atoi reads from the start of the
  // line.
  response->status = std::atoi(response->headers.c_str() + response->headers.find(' ') + 1);
  // A missing Content-Length gives "", which converts to 0: the body is then empty.
  size_t length =
      static_cast<size_t>(std::strtoul(response->header("Content-Length").c_str(), nullptr, 10));
  while (buffered_.size() < end + 4 + length) {
    if (!readMore(socket_, timeout_, &buffered_, &received_)) return false;
  }
  response->body = buffered_.substr(end + 4, length);
  // With the blank line found at 34 and a length of 3, the response takes 34 + 4 + 3 = 41 bytes.
  response->wireBytes = end + 4 + length;
  buffered_.erase(0, end + 4 + length);
  return true;
}

bool LoopbackConnection::exchange(const std::string& request, HttpResponse* response) {
  return send(request) && receive(response);
}

void LoopbackConnection::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

// Peeking leaves a pending byte for receive(). Unread data, a timeout or a receive error all
// answer false; a connection closed on this side answers true.
bool LoopbackConnection::peerClosed() {
  if (socket_ < 0) return true;
  pollfd wait{socket_, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char byte;
  return ::recv(socket_, &byte, 1, MSG_PEEK) == 0;
}

// `extra` must be whole header lines, each with its own "\r\n", because the last "\r\n" here forms
// the blank line that ends the head.
std::string getRequest(const std::string& path, const std::string& host, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

}  // namespace vostrel::testing
