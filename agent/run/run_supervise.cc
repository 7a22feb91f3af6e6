// run_supervise.cc -- fork, exec, wait for the registration, report, stay or return.
#include "agent/run/run_supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/identity/descriptor.h"
#include "agent/reading/metering_check.h"
#include "agent/reading/process_probe.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
constexpr std::size_t kLogLinesShown = 10;
constexpr std::size_t kLogLinesRead = 1000;

volatile sig_atomic_t serverPid = 0;

// Only what a process sent to vostrel itself: a terminal's signal reached the whole group.
void forward(int signal, siginfo_t* info, void*) {
  if (serverPid > 0 && info != nullptr && info->si_code <= 0) kill(serverPid, signal);
}

void installForwarding() {
  struct sigaction action {};
  action.sa_sigaction = forward;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kForwarded) sigaction(signal, &action, nullptr);
}

void say(const std::string& line) { std::cerr << "vostrel run: " << line << std::endl; }

// 128 + signal for a killed process, as a shell reports it.
int statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return 1;
}

long fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Forks and execs; answers the child's pid, or -1 after saying why it could not run (the
// child reports a failed exec through a close-on-exec pipe).
pid_t startServer(const std::vector<std::string>& command) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    say(std::string("pipe: ") + std::strerror(errno));
    return -1;
  }
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    say(std::string("fork: ") + std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    execvp(args[0], args.data());
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    waitpid(child, nullptr, 0);
    say("cannot run " + command[0] + ": " + std::strerror(error));
    return -1;
  }
  return child;
}

// The descriptor the root's registration file names, once it differs from what it said
// before the start.
std::optional<Descriptor> newRegistration(const std::string& registrationPath,
                                          const std::string& before) {
  auto text = fileText(registrationPath);
  if (!text || *text == before) return std::nullopt;
  const std::string path = announcedDescriptor(*text);
  if (path.empty()) return std::nullopt;
  return readDescriptor(path, nullptr);
}

// SIGTERM, then SIGKILL after ten seconds.
void stopServer(pid_t child) {
  say("stopping the server it started (process " + std::to_string(child) + ")");
  kill(child, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

struct Watch {
  std::optional<Descriptor> registered;
  bool exited = false;
  int status = 0;
};

// Polls until the server registered from a live process, its command failed, or the wait
// is over.
Watch waitForRegistration(pid_t child, const SuperviseOptions& options,
                          const std::string& registrationPath, const std::string& before,
                          const std::string& logPath, long logOffset) {
  Watch watch;
  const auto end = Clock::now() + std::chrono::duration<double>(options.waitSeconds);
  while (true) {
    if (!watch.exited) {
      int wait = 0;
      if (waitpid(child, &wait, WNOHANG) == child) {
        watch.exited = true;
        watch.status = statusOf(wait);
        serverPid = 0;
      }
    }
    watch.registered = newRegistration(registrationPath, before);
    if (watch.registered && processRuns(watch.registered->pid)) return watch;
    if (watch.exited && watch.status != 0) return watch;
    if (Clock::now() >= end) return watch;
    bool final = false;
    reasonFromLog(logLinesSince(logPath, logOffset, kLogLinesRead), &final);
    if (final) return watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void showLog(const std::vector<std::string>& lines, const std::string& logPath) {
  if (lines.empty()) return;
  say("the last lines of " + logPath + ":");
  const std::size_t first = lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
  for (std::size_t i = first; i < lines.size(); ++i) std::cerr << "    " << lines[i] << "\n";
}

// Why nothing registered, from the log, the process and the wait.
std::string silenceReason(pid_t child, const Watch& watch, const SuperviseOptions& options,
                          const std::vector<std::string>& lines) {
  if (std::string reason = reasonFromLog(lines); !reason.empty()) return reason;
  if (!watch.exited) {
    auto shim = mappedShim(child);
    if (shim && shim->empty()) {
      return "the shim is not loaded in process " + std::to_string(child) +
             " (LD_PRELOAD was not honoured)";
    }
    return "no registration within " + std::to_string(options.waitSeconds) +
           " s: no listening socket matched an endpoint of the configuration below " +
           options.root + " (or the server is still starting: raise --wait)";
  }
  return "the command exited without a server that registered (the shim logged " +
         std::string(lines.empty() ? "nothing" : "no reason") + ")";
}

// After the registration: the foreground server's end, or a hand-over to the process that
// stays.
int stayWithServer(pid_t child, const std::string& registrationPath) {
  int wait = 0;
  while (waitpid(child, &wait, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  serverPid = 0;
  int status = statusOf(wait);
  auto text = fileText(registrationPath);
  if (status == 0 && text) {
    if (auto d = readDescriptor(announcedDescriptor(*text), nullptr);
        d && d->pid != child && processRuns(d->pid)) {
      say("the server runs on as process " + std::to_string(d->pid));
    }
  }
  return status;
}

}  // namespace

int superviseServer(const std::vector<std::string>& command, const SuperviseOptions& options) {
  const std::string registrationPath = registrationFileOf(options.root);
  const std::string before = fileText(registrationPath).value_or("");
  const std::string logPath = options.agentDir + "/" + files::kLogRelative;
  const long logOffset = fileSize(logPath);

  installForwarding();
  pid_t child = startServer(command);
  if (child < 0) return 1;
  serverPid = child;

  Watch watch = waitForRegistration(child, options, registrationPath, before, logPath, logOffset);
  const auto lines = logLinesSince(logPath, logOffset, kLogLinesRead);
  if (!watch.registered || !processRuns(watch.registered->pid)) {
    if (watch.exited && watch.status != 0) {
      say(command[0] + " exited with status " + std::to_string(watch.status) +
          " before it registered");
      showLog(lines, logPath);
      return watch.status;
    }
    say("nothing is metered: " + silenceReason(child, watch, options, lines));
    showLog(lines, logPath);
    if (!watch.exited) stopServer(child);
    return 1;
  }
  const Descriptor& d = *watch.registered;
  say("server " + std::to_string(d.pid) + " registered: " + describeRegistration(d));
  auto problems = meteringProblems(d, options.agentDir);
  if (!problems.empty()) {
    for (const auto& problem : problems) say("nothing is metered: " + problem);
    showLog(lines, logPath);
    if (!watch.exited) stopServer(child);
    return 1;
  }
  say("server " + std::to_string(d.pid) + " is metered");
  if (watch.exited) {
    say("the server runs on as process " + std::to_string(d.pid));
    return 0;
  }
  return stayWithServer(child, registrationPath);
}

}  // namespace vostrel::agent
