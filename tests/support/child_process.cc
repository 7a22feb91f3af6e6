// child_process.cc -- spawning, watching and stopping test child processes.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Runs a child program in its own process group and reads its standard output through a pipe. A
// successful start sets the pid and the pipe's read end; waitForLine consumes that pipe, while
// wait and stop reap the child and set pid_ to -1, so the destructor kills and reaps only a child
// not yet reaped. The free functions poll a condition and decode a wait status.
extern char** environ;

namespace vostrel::testing {
namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable = *entry;
    std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      // Names are compared up to '=', so an added "A=2" replaces an inherited "A=1" instead of
      // leaving both.
      if (added.substr(0, added.find('=')) == name) replaced = true;
    }
    if (!replaced) result.push_back(variable);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The pointers aim into the strings' own storage, so the strings must outlive the result
// unchanged; execve needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  int pipeEnds[2];
  // The dup2 copy on stdout loses O_CLOEXEC and survives execve; the original pipe ends do not.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables = mergedEnvironment(environment);
  std::vector<char*> argumentPointers = pointers(arguments);
  std::vector<char*> variablePointers = pointers(variables);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    dup2(pipeEnds[1], STDOUT_FILENO);
    execve(argumentPointers[0], argumentPointers.data(), variablePointers.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and kill(-pid_) can
  // reach descendants.
  setpgid(pid, pid);
  ::close(pipeEnds[1]);
  pid_ = pid;
  output_ = pipeEnds[0];
  return true;
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each pass rescans from the start, so a line read by an earlier call still matches; an
    // unterminated tail waits for its newline.
    size_t at = 0;
    while (at < seen_.size()) {
      size_t end = seen_.find('\n', at);
      if (end == std::string::npos) break;
      if (seen_.compare(at, end - at, line) == 0) return true;
      at = end + 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{output_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<size_t>(n));
  }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = wait(timeout);
  // After a timeout the group is killed and the child reaped, yet the caller still gets -1.
  if (status == -1) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // A last check catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Death by signal and the -1 of a timeout both give -1.
int exitCodeOf(int waitStatus) {
  return waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace vostrel::testing
