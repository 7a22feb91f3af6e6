// segment_fixture.cc -- temporary trees, IPC janitor and child processes for
// the segment lifecycle tests.
#include "tests/segment/segment_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"

namespace vostrel::testing {
namespace {

// nftw stops at the first non-zero answer, so an entry that cannot be removed ends the walk and
// what is left stays on disk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string janitorPath(const std::string& base) { return base + "/ipc-objects"; }

// O_APPEND puts each line at the current end of the file, so parent and children can note objects
// without overwriting one another. A file that cannot be opened drops the note silently.
void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

}  // namespace

TempTree::TempTree() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/vostrel-segment-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (made == nullptr) std::abort();
  base_ = made;
  // Parents stand before their children, since mkdir makes one level at a time. The empty entry is
  // the base itself: its mkdir fails because it exists, and the chmod then widens mkdtemp's 0700
  // to 0755. The chmod also undoes whatever the umask took from the other directories.
  for (const char* sub :
       {"", "/root", "/root/logs", "/agent", "/agent/config", "/agent/data", "/agent/logs"}) {
    std::string path = base_ + sub;
    ::mkdir(path.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
  }
}

TempTree::~TempTree() {
  // Must come before the tree is deleted, because the janitor file and the ".ext" companions it
  // reads lie inside that tree.
  sweep();
  ::nftw(base_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempTree::descriptorPath(pid_t pid) const {
  return agentDir() + "/config/havrix." + std::to_string(pid);
}

void TempTree::noteSegment(int id) const {
  appendLine(janitorPath(base_), "m " + std::to_string(id));
}

void TempTree::noteSemaphore(int id) const {
  appendLine(janitorPath(base_), "s " + std::to_string(id));
}

void TempTree::sweep() const {
  std::ifstream in(janitorPath(base_));
  std::string kind;
  int id;
  // Reads pairs such as "m 42" or "s 7". A missing file gives no pairs.
  while (in >> kind >> id) {
    // Results are ignored: an object the test has already removed just fails here, so sweeping
    // twice does no harm.
    if (kind == "m") ::shmctl(id, IPC_RMID, nullptr);
    if (kind == "s") ::semctl(id, 0, IPC_RMID);
  }
  // The extension segments a server made beside its segments, as its ".ext" companions name
  // them (a server that did not remove its segment left its companions too).
  std::error_code ignored;
  // With the error code passed in, a config directory that is missing gives an empty range instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(agentDir() + "/config", ignored)) {
    if (entry.path().extension() != ".ext") continue;
    std::ifstream companion(entry.path());
    std::string line;
    while (std::getline(companion, line)) {
      // "Extension=" is ten characters long, so "Extension=42" leaves "42" as the segment id.
      if (line.rfind("Extension=", 0) == 0) ::shmctl(std::stoi(line.substr(10)), IPC_RMID, nullptr);
    }
  }
}

void TempTree::useInThisProcess() const {
  ::setenv("VOSTREL_AGENT_DIR", agentDir().c_str(), 1);
  ::setenv("WEB_SERVER_ROOT", serverRoot().c_str(), 1);
}

pid_t startChild(const std::function<void()>& body) {
  // Text still buffered at the fork would be copied into the child and printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    // _exit skips atexit handlers and static destructors inherited from the parent. A body that
    // wants those handlers to run calls std::exit itself and does not come back here.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runInChild(const std::function<void()>& body) { return waitChild(startChild(body)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool fileExists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

void configureServer(int32_t type, int32_t maxProcesses, int32_t semaphores,
                     const std::vector<EndpointText>& http, const std::vector<EndpointText>& ssl) {
  webServerType.store(ServerModel{type});
  serverIdentity.maxNumProcess = maxProcesses;
  serverIdentity.numSemaphores = semaphores;
  // Cleared before adding, so that endpoints of an earlier call do not mix with these.
  clearEndpointTables(serverIdentity);
  for (const EndpointText& entry : http)
    addIpAddress(serverIdentity, entry.port, entry.address, kOrdinaryPortFlag);
  for (const EndpointText& entry : ssl) addSSLIpAddress(serverIdentity, entry.port, entry.address);
}

bool segmentExists(int id) {
  struct shmid_ds status;
  // Also true for a segment marked for removal while some process is still attached to it.
  return ::shmctl(id, IPC_STAT, &status) == 0;
}

// A held semaphore has the value 0 and still exists, hence >= 0.
bool semaphoreExists(int id) { return ::semctl(id, 0, GETVAL) >= 0; }

int semaphoreValue(int id) { return ::semctl(id, 0, GETVAL); }

bool eventually(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
}

Pipe::~Pipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Pipe::send(int64_t value) {
  ssize_t written = ::write(fds_[1], &value, sizeof value);
  (void)written;
}

int64_t Pipe::receive(double seconds) {
  struct pollfd ready = {fds_[0], POLLIN, 0};
  // poll takes milliseconds: the default 30 becomes 30000. Both processes keep the write end open,
  // so a dead peer gives no end-of-file and this timeout is what ends the wait.
  if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1) return -1;
  int64_t value = -1;
  if (::read(fds_[0], &value, sizeof value) != sizeof value) return -1;
  return value;
}

bool dropPrivileges(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // The order matters: groups and gid go first, because after setuid the process no longer has the
  // right to change them.
  if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return false;
  if (::setgid(gid) != 0) return false;
  return ::setuid(uid) == 0;
}

}  // namespace vostrel::testing
