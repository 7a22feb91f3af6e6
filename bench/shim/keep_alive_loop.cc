// keep_alive_loop.cc -- vostrel_keep_alive_loop: keep-alive requests on one real loopback
// connection, timed inside a server-shaped process (keep_alive_process.py runs it with and
// without the shim preloaded and compares).
//
//   vostrel_keep_alive_loop ROOT PORT ITERATIONS
//
// Shaped as a type 0 server: the parent listens on 127.0.0.1:PORT, writes ROOT/logs/httpd.pid
// and forks one worker, which connects a client socket to the listener, accepts it (the
// measured connection), then per iteration writes a request on the client side, reads it and
// writes a response on the server side and reads the response back. No call blocks, so the
// time is the calls' own. The worker prints the nanoseconds per iteration: of wall time, then of
// the process's CPU time (which two loops sharing a CPU can be compared on).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

const char kRequest[] =
    "GET /shop/catalog/item.jsp?id=1234 HTTP/1.1\r\nHost: shop.example.com\r\n"
    "User-Agent: keep-alive-loop\r\nAccept: */*\r\n\r\n";
const char kResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 48\r\n\r\n"
    "<html><body>keep-alive loop answer</body></html>";

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

long long nowNanos(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Reads exactly `length` bytes.
void readAll(int d, char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(d, buffer + got, length - got);
    if (n <= 0) fail("read");
    got += static_cast<size_t>(n);
  }
}

void writeAll(int d, const char* data, size_t length) {
  if (write(d, data, length) != static_cast<ssize_t>(length)) fail("write");
}

void exchange(int client, int server) {
  char buffer[512];
  writeAll(client, kRequest, sizeof kRequest - 1);
  readAll(server, buffer, sizeof kRequest - 1);
  writeAll(server, kResponse, sizeof kResponse - 1);
  readAll(client, buffer, sizeof kResponse - 1);
}

int runWorker(int listener, const sockaddr_in& address, long iterations) {
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect");
  }
  int server = accept(listener, nullptr, nullptr);
  if (server < 0) fail("accept");
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (long i = 0; i < iterations / 10 + 1000; ++i) exchange(client, server);  // warm-up
  long long start = nowNanos(CLOCK_MONOTONIC);
  long long startCpu = nowNanos(CLOCK_PROCESS_CPUTIME_ID);
  for (long i = 0; i < iterations; ++i) exchange(client, server);
  long long used = nowNanos(CLOCK_MONOTONIC) - start;
  long long usedCpu = nowNanos(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
  const auto perIteration = [&](long long nanos) {
    return static_cast<double>(nanos) / static_cast<double>(iterations);
  };
  std::printf("%.1f %.1f\n", perIteration(used), perIteration(usedCpu));
  std::fflush(stdout);
  close(server);
  close(client);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT PORT ITERATIONS\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int port = std::atoi(argv[2]);
  const long iterations = std::atol(argv[3]);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(listener, 16) != 0) fail("listen");
  FILE* pidFile = std::fopen((root + "/logs/httpd.pid").c_str(), "w");
  if (pidFile == nullptr) fail("pid file");
  std::fprintf(pidFile, "%d\n", static_cast<int>(getpid()));
  std::fclose(pidFile);
  pid_t worker = fork();
  if (worker < 0) fail("fork");
  if (worker == 0) _exit(runWorker(listener, address, iterations));
  int status = 0;
  while (waitpid(worker, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
