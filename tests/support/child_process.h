// child_process.h -- starting a program with extra environment (LD_PRELOAD, ...) and stopping
// or reaping it with bounded waits, for tests that run real server processes.
//
// A ChildProcess owns its child: the destructor kills (SIGKILL) and reaps a child still
// running, together with its process group (the child gets a group of its own), so a failing
// test never leaves a server or its workers behind. Use from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the current environment plus `environment` ("NAME=value", replacing
  // variables of the same name). Standard output is captured through a pipe; standard error is
  // inherited. False when the program cannot be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

  // Waits until the child printed a line equal to `line` on standard output.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);

  // Sends `signal` to the child and waits for it to end. Answers its wait status, or -1 when
  // it did not end in time (it and its group are then killed).
  int stop(int signal, std::chrono::milliseconds timeout);

  // Waits for the child to end by itself; the wait status or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string seen_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes; answers its last value.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Exit code of a wait status that ended normally, else -1.
int exitCodeOf(int waitStatus);

}  // namespace vostrel::testing
