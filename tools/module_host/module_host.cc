// module_host.cc -- a host program that plays Apache 1.3's part for mod_vo1:
// it loads the module, runs its init hook in the parent, forks children that
// run child_init, serve HTTP on a loopback port one request at a time through
// post_read_request and logger, and run child_exit when they stop.
//
// Usage: vostrel_module_host --module PATH [--server-root DIR] [--port N]
//          [--port-file PATH] [--children N] [--init-calls N] [--loads N]
// SIGTERM (or SIGINT) to the parent stops the children cleanly and ends the
// parent with status 0. --init-calls 2 runs init twice in the same copy;
// --loads 2 loads, initialises and unloads a first copy before the one that
// serves, as the server does with shared modules across its two
// configuration passes.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module/apache13.h"
#include "tools/module_host/apache13_host.h"
#include "tools/module_host/http_exchange.h"

namespace vostrel::host {
namespace {

struct Options {
  std::string modulePath;
  std::string serverRoot;
  std::string portFile;
  int port = 0;
  int children = 1;
  int initCalls = 1;
  int loads = 1;
};

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "vostrel_module_host: %s\nusage: vostrel_module_host --module PATH "
               "[--server-root DIR] [--port N] [--port-file PATH] [--children N] "
               "[--init-calls N] [--loads N]\n",
               problem);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + name).c_str());
    std::string value = argv[++i];
    if (name == "--module") {
      options.modulePath = value;
    } else if (name == "--server-root") {
      options.serverRoot = value;
    } else if (name == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (name == "--port-file") {
      options.portFile = value;
    } else if (name == "--children") {
      options.children = std::atoi(value.c_str());
    } else if (name == "--init-calls") {
      options.initCalls = std::atoi(value.c_str());
    } else if (name == "--loads") {
      options.loads = std::atoi(value.c_str());
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  if (options.modulePath.empty()) usage("--module is required");
  if (options.children < 1) usage("--children must be at least 1");
  if (options.loads < 1) usage("--loads must be at least 1");
  return options;
}

// Loads the module and checks its record as the server's loader does.
module_rec* loadModule(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "vostrel_module_host: cannot load %s: %s\n", path.c_str(), dlerror());
    std::exit(1);
  }
  auto* record = static_cast<module_rec*>(::dlsym(handle, "vo1_module"));
  if (record == nullptr) {
    std::fprintf(stderr, "vostrel_module_host: %s has no vo1_module\n", path.c_str());
    std::exit(1);
  }
  if (record->version != kApacheModuleMagicNumberMajor ||
      record->minor_version > kApacheModuleMagicNumberMinor ||
      record->magic != kApacheModuleCookie) {
    std::fprintf(stderr,
                 "vostrel_module_host: %s is not an Apache 1.3 module of this interface "
                 "(version %d.%d, magic %#lx)\n",
                 path.c_str(), record->version, record->minor_version, record->magic);
    std::exit(1);
  }
  record->dynamic_load_handle = handle;
  record->module_index = 0;
  return record;
}

int openListener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("vostrel_module_host: socket");
    std::exit(1);
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    std::perror("vostrel_module_host: bind/listen");
    std::exit(1);
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Written whole under a temporary name, so a reader never sees half a number.
void writePortFile(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    std::perror("vostrel_module_host: port file");
    std::exit(1);
  }
  std::fprintf(file, "%d\n", port);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}

void serveConnection(module_rec& module, int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Exchange exchange;
  if (!readRequest(fd, exchange)) return;
  // The server runs post_read_request only for a request it could parse.
  if (exchange.parsed && module.post_read_request != nullptr) {
    module.post_read_request(&exchange.record);
  }
  chooseResponse(exchange);
  sendResponse(fd, exchange);
  // Logged before the connection closes, as the server does.
  if (module.logger != nullptr) module.logger(&exchange.record);
}

// A child: SIGTERM is blocked except while waiting for a connection, so a
// request in progress is always finished and logged.
[[noreturn]] void runChild(module_rec& module, int listener, const sigset_t& waitMask) {
  pool childPool;
  if (module.child_init != nullptr) module.child_init(nullptr, &childPool);
  pollfd waiting{listener, POLLIN, 0};
  while (stopRequested == 0) {
    int ready = ::ppoll(&waiting, 1, nullptr, &waitMask);
    if (ready < 0) continue;  // EINTR: the flag decides
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;  // another child took it
    int flags = ::fcntl(connection, F_GETFL);
    ::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK);
    serveConnection(module, connection);
    ::close(connection);
  }
  if (module.child_exit != nullptr) module.child_exit(nullptr, &childPool);
  std::exit(0);
}

}  // namespace
}  // namespace vostrel::host

int main(int argc, char** argv) {
  using namespace vostrel::host;
  Options options = parseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  sigset_t blocked;
  sigset_t waitMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);

  setServerRoot(options.serverRoot);
  pool configPool;
  module_rec* module = nullptr;
  for (int load = 0; load < options.loads; ++load) {
    if (module != nullptr) ::dlclose(module->dynamic_load_handle);
    module = loadModule(options.modulePath);
    for (int i = 0; i < options.initCalls; ++i) {
      if (module->init != nullptr) module->init(nullptr, &configPool);
    }
  }

  int listener = openListener(options.port);
  std::vector<pid_t> children;
  for (int i = 0; i < options.children; ++i) {
    pid_t child = ::fork();
    if (child < 0) {
      std::perror("vostrel_module_host: fork");
      break;
    }
    if (child == 0) runChild(*module, listener, waitMask);
    children.push_back(child);
  }
  if (!options.portFile.empty()) writePortFile(options.portFile, boundPort(listener));

  // Waits for a stop signal, or for every child to have ended on its own.
  sigset_t parentWait = waitMask;
  sigdelset(&parentWait, SIGCHLD);
  struct sigaction reapable {};
  reapable.sa_handler = [](int) {};
  sigemptyset(&reapable.sa_mask);
  ::sigaction(SIGCHLD, &reapable, nullptr);
  size_t running = children.size();
  while (stopRequested == 0 && running > 0) {
    ::sigsuspend(&parentWait);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) --running;
  }
  for (pid_t child : children) ::kill(child, SIGTERM);
  int failures = 0;
  for (pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
