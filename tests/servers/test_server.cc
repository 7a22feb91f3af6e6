// test_server.cc -- vostrel_test_server: a small HTTP server with one mode per process model the
// shim knows, for running the shim preloaded into a real server program.
//
//   vostrel_test_server --type T --root DIR --http PORT [--ssl PORT] [--workers N]
//                       [--threads N] [--reader read|recv|readv|recvfrom]
//                       [--exit exit|_exit|_Exit|vfork|fork]
//                       [--tls-module PATH [--tls-load start|after] [--tls-bio socket|own]
//                        [--tls-calls plain|ex|read_ex|write_ex]]
//
// Type 0: the parent listens, writes DIR/logs/httpd.pid and forks N single-threaded workers that
// each serve one connection at a time. Type 1: one process that listens and serves with N
// threads. Types 2 and 3: the parent listens, writes the pid file and forks N workers that
// serve with --threads threads each. Sockets are bound to 127.0.0.1. Without --tls-module the
// "SSL" port speaks the same plain HTTP (the shim then only counts its bytes). SIGTERM (or SIGINT)
// stops the server cleanly: the parent passes it to the workers, waits for them, then exits through
// exit(), so every atexit handler runs; it exits 1 when a worker did not exit 0. Prints "ready" on
// stdout once listening. --exit chooses how a worker ends (the parent always uses exit()): exit(),
// _exit(), _Exit(), or exit() after a vfork child that ends with _exit() or a forked child that
// ends with exit() (a CGI helper's shapes).
//
// With --tls-module the SSL port speaks HTTPS through that module (tests/servers/tls_module.cc,
// linked to libssl; the server itself is not): loaded with dlopen(RTLD_GLOBAL) before listening
// (--tls-load start, as a server loads its modules while reading its configuration), or with
// dlopen(RTLD_LOCAL) by each worker at its first SSL connection (--tls-load after), long after
// the shim started. The certificate and key are DIR/conf/server.crt and DIR/conf/server.key.
// --tls-bio and --tls-calls choose the module's BIO and read/write calls (tls_module.cc).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/servers/http_exchange.h"

namespace {

using vostrel::testserver::ReadCall;

struct Options {
  int type = 0;
  std::string root;
  int httpPort = 0;
  int sslPort = 0;
  int workers = 1;
  int threads = 4;
  ReadCall reader = ReadCall::kRead;
  std::string exitMode = "exit";
  std::string tlsModule;
  bool tlsAfterStart = false;
  bool tlsOwnBio = false;
  std::string tlsCalls = "ex";
};

// The TLS module's entry points, once loaded.
using TlsModuleFunction = void* (*)(const char*, const char*, int, int, int);
using TlsServeFunction = void (*)(void*, int, const std::atomic<bool>*);
void* tlsModule = nullptr;
TlsServeFunction tlsServe = nullptr;
pthread_mutex_t tlsLoading = PTHREAD_MUTEX_INITIALIZER;

std::atomic<bool> stopping{false};  // set by the stop handler or the waiting thread
int listenSockets[2] = {-1, -1};
int listenCount = 0;
int bodyFile = -1;

void onStop(int) { stopping.store(true); }

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

int listenOn(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(s, 128) != 0) fail("listen");
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);  // several acceptors share the socket
  return s;
}

// Loads the TLS module (once per process); false when it cannot be loaded.
bool loadTlsModule(const Options& options) {
  pthread_mutex_lock(&tlsLoading);
  if (tlsServe == nullptr) {
    void* library = dlopen(options.tlsModule.c_str(),
                           RTLD_NOW | (options.tlsAfterStart ? RTLD_LOCAL : RTLD_GLOBAL));
    auto make = library == nullptr
                    ? nullptr
                    : reinterpret_cast<TlsModuleFunction>(dlsym(library, "vostrel_tls_module"));
    auto serve = library == nullptr
                     ? nullptr
                     : reinterpret_cast<TlsServeFunction>(dlsym(library, "vostrel_tls_serve"));
    std::string certificate = options.root + "/conf/server.crt";
    std::string key = options.root + "/conf/server.key";
    const std::string& calls = options.tlsCalls;
    if (make != nullptr && serve != nullptr) {
      tlsModule = make(certificate.c_str(), key.c_str(), options.tlsOwnBio ? 1 : 0,
                       calls == "ex" || calls == "read_ex" ? 1 : 0,
                       calls == "ex" || calls == "write_ex" ? 1 : 0);
    }
    if (tlsModule != nullptr) {
      tlsServe = serve;
    } else {
      std::fprintf(stderr, "cannot load %s: %s\n", options.tlsModule.c_str(), dlerror());
    }
  }
  bool loaded = tlsServe != nullptr;
  pthread_mutex_unlock(&tlsLoading);
  return loaded;
}

// Waits for a connection on any listen socket; -1 when stopping. `secure` tells whether it
// came through the SSL port.
int acceptNext(bool* secure) {
  pollfd waits[2];
  for (int i = 0; i < listenCount; ++i) waits[i] = {listenSockets[i], POLLIN, 0};
  while (!stopping) {
    int ready = poll(waits, static_cast<nfds_t>(listenCount), 200);
    if (ready <= 0) continue;
    for (int i = 0; i < listenCount; ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      int c = accept4(listenSockets[i], nullptr, nullptr, SOCK_CLOEXEC);
      *secure = i == 1;
      if (c >= 0) return c;
    }
  }
  return -1;
}

void serveForever(const Options& options) {
  for (;;) {
    bool secure = false;
    int c = acceptNext(&secure);
    if (c < 0) return;
    if (secure && !options.tlsModule.empty()) {
      if (!loadTlsModule(options)) {
        close(c);
        continue;
      }
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);  // retries on WANT_READ/WANT_WRITE
      tlsServe(tlsModule, c, &stopping);
      continue;
    }
    // Reads wake up now and then, so a stop is seen even on an idle keep-alive connection.
    timeval wake{0, 200 * 1000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    vostrel::testserver::serveConnection(c, options.reader, bodyFile, &stopping);
  }
}

void* serveThread(void* argument) {
  serveForever(*static_cast<const Options*>(argument));
  return nullptr;
}

sigset_t stopSignalSet() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  return stopSignals;
}

// The stop signals stay blocked from start-up on: a threaded process takes them with sigwait,
// so one that reached the handler first (a stop sent right after "ready", before a freshly
// forked worker got to its sigwait) would leave that worker waiting for good. A process that
// takes them by the handler unblocks them where it is ready to, and gets any that is pending.
void installStopHandler() {
  struct sigaction action {};
  action.sa_handler = &onStop;  // no SA_RESTART: blocking calls return EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void takeStopsByHandler() {
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

// A worker's end, in the shape --exit names.
[[noreturn]] void endWorker(const Options& options) {
  const std::string& mode = options.exitMode;
  if (mode == "_exit") _exit(0);
  if (mode == "_Exit") _Exit(0);
  if (mode == "vfork") {
    pid_t child = vfork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
  } else if (mode == "fork") {
    pid_t child = fork();
    if (child == 0) std::exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  std::exit(0);
}

// Threads serve; the calling thread waits for the stop signal, then ends the process.
[[noreturn]] void runThreaded(const Options& options) {
  // Blocked since start-up (installStopHandler), and so in the serving threads too.
  const sigset_t stopSignals = stopSignalSet();
  std::vector<pthread_t> threads(static_cast<size_t>(options.threads));
  for (pthread_t& thread : threads) {
    pthread_create(&thread, nullptr, &serveThread, const_cast<Options*>(&options));
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  stopping.store(true);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  if (options.type == 1) std::exit(0);
  endWorker(options);
}

[[noreturn]] void runWorker(const Options& options) {
  if (options.type == 0) {
    takeStopsByHandler();
    serveForever(options);
    endWorker(options);
  }
  runThreaded(options);
}

void writePidFile(const Options& options) {
  std::string path = options.root + "/logs/httpd.pid";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) fail("pid file");
  std::fprintf(file, "%d\n", static_cast<int>(getpid()));
  std::fclose(file);
}

[[noreturn]] void runParent(const Options& options) {
  std::vector<pid_t> workers;
  for (int i = 0; i < options.workers; ++i) {
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) runWorker(options);
    workers.push_back(pid);
  }
  // Only now: every worker was forked with the signals blocked and stopping still false.
  takeStopsByHandler();
  while (!stopping) usleep(50 * 1000);
  for (pid_t pid : workers) kill(pid, SIGTERM);
  bool clean = true;
  for (pid_t pid : workers) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::exit(clean ? 0 : 1);  // a worker's crash or sanitizer report fails the whole server
}

ReadCall parseReader(const char* name) {
  if (std::strcmp(name, "recv") == 0) return ReadCall::kRecv;
  if (std::strcmp(name, "readv") == 0) return ReadCall::kReadv;
  if (std::strcmp(name, "recvfrom") == 0) return ReadCall::kRecvfrom;
  return ReadCall::kRead;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--type")
      options.type = std::atoi(value);
    else if (key == "--root")
      options.root = value;
    else if (key == "--http")
      options.httpPort = std::atoi(value);
    else if (key == "--ssl")
      options.sslPort = std::atoi(value);
    else if (key == "--workers")
      options.workers = std::atoi(value);
    else if (key == "--threads")
      options.threads = std::atoi(value);
    else if (key == "--reader")
      options.reader = parseReader(value);
    else if (key == "--exit")
      options.exitMode = value;
    else if (key == "--tls-module")
      options.tlsModule = value;
    else if (key == "--tls-load")
      options.tlsAfterStart = std::strcmp(value, "after") == 0;
    else if (key == "--tls-bio")
      options.tlsOwnBio = std::strcmp(value, "own") == 0;
    else if (key == "--tls-calls")
      options.tlsCalls = value;
  }
  if (options.root.empty() || options.httpPort <= 0 || options.type < 0 || options.type > 3) {
    std::fprintf(stderr, "usage: --type 0..3 --root DIR --http PORT [--ssl PORT] ...\n");
    std::exit(2);
  }
  return options;
}

// A file for the sendfile responses: 1 MiB of a repeating pattern.
int makeBodyFile(const std::string& root) {
  std::string path = root + "/logs/body.bin";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) fail("body file");
  std::string chunk(4096, 'f');
  for (int i = 0; i < 256; ++i) {
    if (write(file, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      fail("body file write");
    }
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  installStopHandler();
  if (!options.tlsModule.empty() && !options.tlsAfterStart && !loadTlsModule(options)) return 2;
  bodyFile = makeBodyFile(options.root);
  listenSockets[listenCount++] = listenOn(options.httpPort);
  if (options.sslPort > 0) listenSockets[listenCount++] = listenOn(options.sslPort);
  if (options.type != 1) writePidFile(options);
  std::printf("ready\n");
  std::fflush(stdout);
  if (options.type == 1) runThreaded(options);
  runParent(options);
}
