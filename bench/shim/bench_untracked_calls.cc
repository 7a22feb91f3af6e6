// bench_untracked_calls.cc -- what the shim adds to read on /dev/zero and write to /dev/null in
// a real process where it measures, through the real C library calls.
//
// Two children of this program run the same loop: one with the built shim preloaded and started
// the way a prefork Apache starts it (WEB_SERVER, WEB_SERVER_ROOT, a configured Listen socket
// and one accepted, measured connection kept open), one without the shim. Batches of calls
// alternate between them (the order flips every round), and the median of the paired
// differences is printed with its quartiles and the target.
//
// Usage: bench_untracked_calls [--rounds R] [--calls N] [--cpu C] [--shim LIBRARY]
//   C -1: no pinning; LIBRARY: another build's shim (default: this build's apache2_vo_hx).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace {

// --- the child: listen, accept one connection, then time batches on command -----------------

double nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::atomic<bool> idleReady{false};

// Shaped like the shim's monitor in a one-thread worker: a descriptor table of its own, empty,
// so that the server thread's table keeps one user.
void* idle(void*) {
  if (unshare(CLONE_FILES) == 0) syscall(SYS_close_range, 0U, ~0U, 0);
  idleReady.store(true);
  for (;;) pause();
}

int childMain(int port, bool withThread) {
  if (withThread) {
    pthread_t thread;
    pthread_create(&thread, nullptr, &idle, nullptr);
    pthread_detach(thread);
    while (!idleReady.load()) sched_yield();
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("listen");
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int connection = accept(listener, nullptr, nullptr);  // kept open for the whole run
  int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (connection < 0 || zero < 0 || null < 0) {
    std::perror("set-up");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char command[64];
  static char buffer[64];
  while (std::fgets(command, sizeof command, stdin) != nullptr) {
    char what[16] = {};
    long calls = 0;
    if (std::sscanf(command, "%15s %ld", what, &calls) != 2 || calls <= 0) break;
    const bool reading = std::strcmp(what, "read") == 0;
    const double start = nowNs();
    for (long i = 0; i < calls; ++i) {
      ssize_t done = reading ? read(zero, buffer, 1) : write(null, buffer, 1);
      if (done != 1) return 3;
    }
    std::printf("%.4f\n", (nowNs() - start) / static_cast<double>(calls));
    std::fflush(stdout);
  }
  close(connection);
  close(listener);
  return 0;
}

// --- the parent ------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* commands = nullptr;
  FILE* answers = nullptr;
};

int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

bool startChild(Child& child, const std::string& self, int port, int cpu, bool withThread,
                const std::vector<std::string>& extraEnvironment) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
  std::vector<std::string> environment(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*e);
  }
  child.pid = fork();
  if (child.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    std::string portText = std::to_string(port);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                               portText.data()};
    if (withThread) argv.push_back(const_cast<char*>("--thread"));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  child.commands = fdopen(toChild[1], "w");
  child.answers = fdopen(fromChild[0], "r");
  return child.pid > 0;
}

bool expectLine(Child& child, const char* line) {
  char text[64];
  return std::fgets(text, sizeof text, child.answers) != nullptr &&
         std::strncmp(text, line, std::strlen(line)) == 0;
}

int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return s;
}

double batch(Child& child, const char* what, long calls) {
  std::fprintf(child.commands, "%s %ld\n", what, calls);
  std::fflush(child.commands);
  char text[64];
  if (std::fgets(text, sizeof text, child.answers) == nullptr) return -1;
  return std::atof(text);
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  double position = q * static_cast<double>(values.size() - 1);
  size_t low = static_cast<size_t>(position);
  size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (position - static_cast<double>(low));
}

// The segment's id from the registration the shim writes once it measures; -1 before.
int registeredShmid(const std::string& root) {
  std::ifstream file(root + "/logs/.vostrel");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Shmid=", 0) == 0) return std::atoi(line.c_str() + 6);
  }
  return -1;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int lastAllowedCpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

// A failed start: the children may wait in accept for ever. The server root is kept for its
// adapter log.
int abandon(std::initializer_list<Child*> children, const std::string& root, const char* why) {
  std::fprintf(stderr, "bench_untracked_calls: %s (kept: %s/agent/logs)\n", why, root.c_str());
  for (Child* child : children) {
    if (child->pid <= 0) continue;
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
    return childMain(std::atoi(argv[2]), argc > 3);
  int rounds = 201;
  long calls = 20000;
  int cpu = lastAllowedCpu();
  std::string library = VOSTREL_SHIM_LIBRARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1L, std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--cpu") == 0) cpu = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--shim") == 0) library = argv[i + 1];
  }
  char pattern[] = "/tmp/vostrel-untracked-XXXXXX";
  const std::string root = mkdtemp(pattern);
  for (const char* sub : {"/logs", "/conf", "/agent", "/agent/logs", "/agent/config"}) {
    mkdir((root + sub).c_str(), 0700);
  }
  const int measuredPort = freeLoopbackPort();
  int plainPort = freeLoopbackPort();
  while (plainPort == measuredPort) plainPort = freeLoopbackPort();
  writeFile(root + "/conf/httpd.conf", "Listen 127.0.0.1:" + std::to_string(measuredPort) + "\n");
  writeFile(root + "/logs/.vostrel_info", "prefork\n");

  const std::string self = "/proc/self/exe";
  char selfPath[4096] = {};
  if (readlink(self.c_str(), selfPath, sizeof selfPath - 1) <= 0) return 1;
  // The shim's monitor thread makes the measuring process multi-threaded, and the C library's
  // cancellable calls (read, write) then take their longer path: the third child, without the
  // shim but with one idle thread (in a descriptor table of its own, as the monitor of a
  // one-thread worker is), tells that apart from what the hook itself adds.
  Child shim;
  Child plain;
  Child threaded;
  const std::vector<std::string> serverEnvironment = {
      "WEB_SERVER=apache", "WEB_SERVER_ROOT=" + root, "VOSTREL_AGENT_DIR=" + root + "/agent"};
  std::vector<std::string> shimEnvironment = serverEnvironment;
  shimEnvironment.push_back("LD_PRELOAD=" + library);
  int threadedPort = freeLoopbackPort();
  while (threadedPort == measuredPort || threadedPort == plainPort)
    threadedPort = freeLoopbackPort();
  if (!startChild(shim, selfPath, measuredPort, cpu, false, shimEnvironment) ||
      !startChild(plain, selfPath, plainPort, cpu, false, serverEnvironment) ||
      !startChild(threaded, selfPath, threadedPort, cpu, true, serverEnvironment) ||
      !expectLine(shim, "listening") || !expectLine(plain, "listening") ||
      !expectLine(threaded, "listening")) {
    return abandon({&shim, &plain, &threaded}, root, "the children did not start");
  }
  int shmid = -1;
  for (int i = 0; i < 500 && (shmid = registeredShmid(root)) < 0; ++i) usleep(10000);
  const int clients[] = {connectTo(measuredPort), connectTo(plainPort), connectTo(threadedPort)};
  if (shmid < 0 || clients[0] < 0 || clients[1] < 0 || clients[2] < 0 ||
      !expectLine(shim, "ready") || !expectLine(plain, "ready") || !expectLine(threaded, "ready")) {
    return abandon({&shim, &plain, &threaded}, root, "the shim does not measure");
  }

  std::printf(
      "untracked calls in a measuring process (shim %s, segment %d), CPU %d, %d rounds of "
      "%ld calls; medians of interleaved pairs:\n",
      library.c_str(), shmid, cpu, rounds, calls);
  bool failed = false;
  Child* children[] = {&shim, &plain, &threaded};
  for (const char* what : {"read", "write"}) {
    for (Child* child : children) batch(*child, what, calls);  // warm-up
    std::vector<double> times[3];
    std::vector<double> added;
    std::vector<double> addedByHook;
    for (int r = 0; r < rounds; ++r) {
      double t[3] = {};
      for (int k = 0; k < 3; ++k) {
        int c = (r + k) % 3;  // each child first, second and third in turn
        t[c] = batch(*children[c], what, calls);
        if (t[c] < 0) failed = true;
        times[c].push_back(t[c]);
      }
      added.push_back(t[0] - t[1]);
      addedByHook.push_back(t[0] - t[2]);
    }
    const char* device = std::strcmp(what, "read") == 0 ? "/dev/zero" : "/dev/null";
    std::printf(
        "  %-5s %s: %8.2f ns with the shim, %8.2f ns without, %8.2f ns without and one "
        "idle thread\n",
        what, device, quantile(times[0], 0.5), quantile(times[1], 0.5), quantile(times[2], 0.5));
    std::printf(
        "    added by the hook (vs one idle thread): %+6.2f ns (quartiles %+.2f .. %+.2f; "
        "target <= 2 ns)\n",
        quantile(addedByHook, 0.5), quantile(addedByHook, 0.25), quantile(addedByHook, 0.75));
    std::printf(
        "    added to the process (vs no thread):    %+6.2f ns (quartiles %+.2f .. %+.2f)\n",
        quantile(added, 0.5), quantile(added, 0.25), quantile(added, 0.75));
  }
  for (Child* child : children) {
    std::fclose(child->commands);
    int status = 0;
    waitpid(child->pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
    std::fclose(child->answers);
  }
  for (int client : clients) close(client);
  std::string command = "rm -rf '" + root + "'";
  if (std::system(command.c_str()) != 0) std::perror("rm");
  return failed ? 1 : 0;
}
