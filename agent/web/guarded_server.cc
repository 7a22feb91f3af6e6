// guarded_server.cc -- accept loop, per-connection threads, deadlines and head caps.
#include "agent/web/guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace vostrel::agent {
namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false when it passed or the socket failed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = msUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return true;  // readable, writable or an error the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// One connection's byte stream for the library's parser: plain or TLS over a non-blocking
// socket, every wait bounded by the request's deadline, the head counted as it is handed out.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, SSL* ssl, const ServerLimits& limits)
      : fd_(fd), ssl_(ssl), limits_(limits) {}

  // A new request: its deadline runs from now, its head is counted from zero.
  void beginRequest() {
    deadline_ = Clock::now() + std::chrono::milliseconds(limits_.requestMs);
    inHead_ = true;
    headBytes_ = 0;
    headLines_ = 0;
    lineLength_ = 0;
  }

  bool is_readable() const override { return used_ < filled_ || (ssl_ && SSL_pending(ssl_) > 0); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, deadline_); }

  // A read failed (deadline, cap, end or error): the connection ends after this request,
  // whatever the library answers.
  bool broken() const { return broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (broken_ || (used_ == filled_ && !fill())) {
      broken_ = true;
      return -1;
    }
    size_t n = std::min(size, filled_ - used_);
    if (inHead_) {
      // Handed out a byte at a time while in the head, so that its end is seen exactly.
      n = 1;
      if (!countHeadByte(buffer_[used_])) {
        broken_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buffer_ + used_, n);
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
        if (n <= 0) {
          const int error = SSL_get_error(ssl_, static_cast<int>(n));
          if (error == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline_)) continue;
          if (error == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline_)) continue;
          return -1;
        }
      } else {
        n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
          if ((errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLOUT, deadline_)) continue;
          return -1;
        }
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressOf(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressOf(address, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  // False once the head passes its caps.
  bool countHeadByte(char c) {
    if (++headBytes_ > limits_.headBytes) return false;
    if (c == '\n') {
      const bool empty = lineLength_ == 0;
      lineLength_ = 0;
      if (empty) {
        inHead_ = false;  // the line that ends the head
        return true;
      }
      return ++headLines_ <= limits_.headLines;
    }
    if (c != '\r') ++lineLength_;
    return true;
  }

  bool fill() {
    used_ = filled_ = 0;
    for (;;) {
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_, buffer_, sizeof buffer_);
        if (n <= 0) {
          const int error = SSL_get_error(ssl_, static_cast<int>(n));
          if (error == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline_)) continue;
          if (error == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline_)) continue;
          return false;
        }
      } else {
        n = recv(fd_, buffer_, sizeof buffer_, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd_, POLLIN, deadline_)) {
          continue;
        }
        if (n <= 0) return false;
      }
      filled_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  SSL* ssl_;
  const ServerLimits& limits_;
  Clock::time_point deadline_ = Clock::now();
  bool broken_ = false;
  bool inHead_ = true;
  size_t headBytes_ = 0;
  int headLines_ = 0;
  size_t lineLength_ = 0;
  char buffer_[4096];
  size_t used_ = 0;
  size_t filled_ = 0;
};

}  // namespace

struct GuardedServer::Connection {
  int fd = -1;
  std::thread thread;
  bool done = false;  // guarded by the server's mutex
};

GuardedServer::GuardedServer(SSL_CTX* tls, ServerLimits limits) : tls_(tls), limits_(limits) {
  // GET requests only: no body is worth more than this.
  set_payload_max_length(64 * 1024);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

GuardedServer::~GuardedServer() {
  shutdown();
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (tls_) SSL_CTX_free(tls_);
}

bool GuardedServer::bindTo(const std::string& host, int port, std::string* why) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    if (why) *why = "cannot listen on " + where + ": " + gai_strerror(error);
    return false;
  }
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // One listener per address: SO_REUSEADDR (a restart over TIME_WAIT) but never SO_REUSEPORT,
    // which would let a second agent share the port and take every other scrape.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      error = errno;
      close(fd);
      continue;
    }
    listenFd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (listenFd_ >= 0) return true;
  if (why) {
    *why = "cannot listen on " + where;
    if (error == EADDRINUSE) {
      *why +=
          ": the address is already in use (another agent, or another program, serves "
          "there); stop it or give --listen another address";
    } else {
      *why += std::string(": ") + std::strerror(error);
    }
  }
  errno = error;  // the caller tells a taken address from other failures
  return false;
}

void GuardedServer::serve() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(p, 2, 1000);
    // Threads that ended are joined here, so that the list holds the live ones.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        it->thread.join();
        it = connections_.erase(it);
      }
    }
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays readable, so wait before the next try
      // instead of spinning (the wake-up pipe still ends the wait).
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake = {wake_[0], POLLIN, 0};
        poll(&wake, 1, 100);
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(connections_.size()) >= limits_.connections) {
      close(fd);  // the limit: refused at once, costing no thread
      continue;
    }
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    try {
      connection.thread = std::thread([this, &connection] { handle(connection); });
    } catch (const std::system_error&) {
      close(fd);  // no thread to be had: refused like one beyond the limit
      connections_.pop_back();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto& connection : connections_) {
    if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
  }
  ended_.wait(lock, [this] {
    for (const auto& connection : connections_) {
      if (!connection.done) return false;
    }
    return true;
  });
  for (auto& connection : connections_) connection.thread.join();
  connections_.clear();
}

void GuardedServer::shutdown() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_[1], &byte, 1);
  }
}

void GuardedServer::handle(Connection& connection) {
  const int fd = connection.fd;
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_);
    ready = ssl && SSL_set_fd(ssl, fd) == 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.handshakeMs);
    while (ready) {
      const int result = SSL_accept(ssl);
      if (result == 1) break;
      const int error = SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_READ) {
        ready = waitFor(fd, POLLIN, deadline);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        ready = waitFor(fd, POLLOUT, deadline);
      } else {
        ready = false;
      }
    }
  }
  if (ready) {
    GuardedStream stream(fd, ssl, limits_);
    for (int served = 0; served < limits_.requestsPerConnection && !stopping_.load(); ++served) {
      stream.beginRequest();
      bool closed = false;
      const bool last = served + 1 == limits_.requestsPerConnection;
      const bool ok = process_request(stream, last, closed, [](httplib::Request&) {});
      if (!ok || closed || stream.broken()) break;
    }
    if (ssl) SSL_shutdown(ssl);  // one try: the socket does not wait
  }
  if (ssl) SSL_free(ssl);
  // Closed under the lock: serve() shuts the sockets of the listed connections down, and a
  // number closed outside it could already be another file's.
  std::lock_guard<std::mutex> lock(mutex_);
  close(fd);
  connection.fd = -1;
  connection.done = true;
  ended_.notify_all();
}

}  // namespace vostrel::agent
