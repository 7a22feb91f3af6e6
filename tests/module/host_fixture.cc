// host_fixture.cc -- the module host run in temporary directories, and the
// client side of the tests.
#include "tests/module/host_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vostrel::testing {
namespace {

// Runs the module host as a child process in fresh directories, plays its HTTP client, and clears
// away the System V objects it leaves behind. SetUp makes the directories, startHost forks the
// host and polls for its port file, and attachRegistered finds the shared segment through the
// registration file, so that publish can hand it a configuration. A positive hostPid_ means a host
// that has not been reaped yet; TearDown relies on it to decide whether to stop one.
constexpr auto kStartTimeout = std::chrono::seconds(15);

// mkdtemp fills in the X characters in place, hence a writable array and not a literal. The result
// is copied into the returned string before the array goes out of scope.
std::string makeTempDir() {
  char pattern[] = "/tmp/vostrel-module-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return "";
  return made;
}

// In a forked child: a fresh IPC namespace with the given kernel limits.
bool enterIpcNamespace(const std::map<std::string, std::string>& limits) {
  // Needs privileges that a test run may lack. The false result becomes exit status
  // kNoIpcNamespace in startHost, which tells this case from a failing host.
  if (::unshare(CLONE_NEWIPC) != 0) return false;
  for (const auto& [name, value] : limits) {
    std::string path = "/proc/sys/kernel/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure too, so the host never runs with a limit that was only
    // partly written.
    bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    if (!written) return false;
  }
  return true;
}

}  // namespace

// A file that cannot be opened reads as an empty string. The polling in startHost and the lookup
// in registeredShmid both depend on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Status stays 0 when no connection is made or the reply does not begin with an HTTP status line,
// so callers can tell this from a server's answer.
HttpResult sendRaw(int port, const std::string& raw) {
  HttpResult result;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  // Limits each recv to ten seconds; a stalled host then ends the read loop just as a closed
  // connection does, instead of hanging the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  size_t sent = 0;
  while (sent < raw.size()) {
    // May accept part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by the
    // host into an error return instead of a SIGPIPE that would kill the test program. After an
    // error the reply is still read.
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string response;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t split = response.find("\r\n\r\n");
  // Without a blank line split is npos, and the whole reply becomes the head while the body stays
  // empty.
  result.head = response.substr(0, split);
  if (split != std::string::npos) result.body = response.substr(split + 4);
  size_t served = result.head.find("\r\nServed-By: ");
  // The 13 skips the searched text itself: two line-end characters, ten for "Served-By:" and one
  // space.
  if (served != std::string::npos) result.servedBy = std::atoi(result.head.c_str() + served + 13);
  size_t space = response.find(' ');
  // For "HTTP/1.1 404 Not Found" the number after the first space gives 404.
  if (response.rfind("HTTP/", 0) == 0 && space != std::string::npos) {
    result.status = std::atoi(response.c_str() + space + 1);
  }
  return result;
}

// HTTP/1.0 allows a request without a Host header, which the tests need for their no-host cases.
static HttpResult request(int port, const std::string& method, const std::string& target,
                          const std::string& host) {
  std::string raw = method + " " + target + " HTTP/1.0\r\n";
  if (!host.empty()) raw += "Host: " + host + "\r\n";
  raw += "User-Agent: vostrel-test\r\n\r\n";
  return sendRaw(port, raw);
}

HttpResult get(int port, const std::string& target, const std::string& host) {
  return request(port, "GET", target, host);
}

HttpResult head(int port, const std::string& target, const std::string& host) {
  return request(port, "HEAD", target, host);
}

void ModuleHostTest::SetUp() {
  std::string base = makeTempDir();
  ASSERT_FALSE(base.empty());
  agentDir_ = base + "/agent";
  serverRoot_ = base + "/root";
  // Parents come before their subdirectories, because mkdir creates one level at a time.
  for (const std::string& dir :
       {agentDir_, agentDir_ + "/logs", agentDir_ + "/config", agentDir_ + "/data", serverRoot_,
        serverRoot_ + "/logs", serverRoot_ + "/conf"}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0) << dir;
  }
}

// The order matters: the host is stopped before its segments go, and the registration and
// companion files are read before the directory tree is deleted.
void ModuleHostTest::TearDown() {
  if (hostPid_ > 0) {
    EXPECT_EQ(stopHost(), 0) << "the host or one of its children failed";
  }
  if (auto id = registeredShmid()) rememberForRemoval(*id);
  for (void* address : attached_) ::shmdt(address);
  for (int id : segments_) {
    struct shmid_ds status;
    if (::shmctl(id, IPC_STAT, &status) != 0) continue;
    // An identifier from a file may by now belong to something else, or to another IPC namespace.
    // A segment of a different size or creator is left alone.
    if (status.shm_segsz != segmentSize(1) || status.shm_perm.cuid != ::geteuid()) continue;
    void* address = ::shmat(id, nullptr, SHM_RDONLY);
    if (reinterpret_cast<intptr_t>(address) != -1) {
      // The semaphore set is known only from the bucket behind the configuration block, so it is
      // read before the segment is removed.
      int semId =
          reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize)->semId;
      if (semId > 0) ::semctl(semId, 0, IPC_RMID);
      ::shmdt(address);
    }
    ::shmctl(id, IPC_RMID, nullptr);
  }
  // The extension segments the companions name go with their result segments.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(agentDir_ + "/config", ignored)) {
    if (entry.path().extension() != ".ext") continue;
    std::ifstream companion(entry.path());
    std::string line;
    while (std::getline(companion, line)) {
      if (line.rfind("Extension=", 0) == 0) ::shmctl(std::stoi(line.substr(10)), IPC_RMID, nullptr);
    }
  }
  std::filesystem::remove_all(std::filesystem::path(agentDir_).parent_path(), ignored);
}

bool ModuleHostTest::startHost(const HostOptions& options) {
  // Lies in the common parent of both directories. The old file is unlinked so that a second start
  // cannot pick up the previous host's port.
  std::string portFile = agentDir_ + "/../host.port";
  ::unlink(portFile.c_str());
  std::vector<std::string> arguments = {VOSTREL_MODULE_HOST_PATH,
                                        "--module",
                                        VOSTREL_MOD_VO1_PATH,
                                        "--port-file",
                                        portFile,
                                        "--children",
                                        std::to_string(options.children)};
  if (options.passServerRoot) {
    arguments.push_back("--server-root");
    arguments.push_back(serverRoot_);
  }
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit on failure, which keeps it from running the test program's
    // exit handlers or flushing its copied output buffers.
    if (!options.ipcLimits.empty() && !enterIpcNamespace(options.ipcLimits)) {
      ::_exit(kNoIpcNamespace);
    }
    ::setenv("VOSTREL_AGENT_DIR", agentDir_.c_str(), 1);
    ::unsetenv("WEB_SERVER_ROOT");
    ::unsetenv("REQUEST_INTERVAL");
    ::unsetenv("NUM_SEMAPHORES");
    if (options.setServerRootVariable) ::setenv("WEB_SERVER_ROOT", serverRoot_.c_str(), 1);
    // Applied last, so a test can override WEB_SERVER_ROOT or set a variable that was just
    // cleared.
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers refer into the strings of arguments, which must stay unchanged until execv;
    // the list has to end with a null pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  hostPid_ = pid;
  lastHostPid_ = pid;
  if (!options.waitForPort) return true;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string content = readFile(portFile);
    if (!content.empty()) {
      port_ = std::atoi(content.c_str());
      return port_ > 0;
    }
    int status = 0;
    // Notices a host that died before listening, without blocking. It is reaped here, so hostPid_
    // is cleared to keep TearDown from signalling a pid that may be reused.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      hostPid_ = -1;
      earlyExitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout hostPid_ stays set, which leaves the stopping to TearDown.
  return false;
}

int ModuleHostTest::stopHost() {
  if (hostPid_ <= 0) return -1;
  ::kill(hostPid_, SIGTERM);
  return waitHost();
}

int ModuleHostTest::waitHost() {
  if (hostPid_ <= 0) return -1;
  int status = 0;
  pid_t pid = hostPid_;
  // Cleared before the wait, so a second call answers -1 and TearDown does not stop the host
  // again.
  hostPid_ = -1;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ModuleHostTest::descriptorPath(pid_t pid) const {
  return agentDir_ + "/config/havrix." + std::to_string(pid);
}

std::map<std::string, std::string> ModuleHostTest::keyValues(const std::string& path) const {
  std::map<std::string, std::string> values;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first equals sign, so "A=b=c" gives "b=c". emplace keeps an existing entry: of
    // two Shmid lines the first counts.
    values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

std::optional<int> ModuleHostTest::registeredShmid() const {
  auto values = keyValues(registrationPath());
  auto found = values.find("Shmid");
  if (found == values.end()) return std::nullopt;
  return std::atoi(found->second.c_str());
}

SegmentView ModuleHostTest::attachRegistered() {
  SegmentView view;
  auto id = registeredShmid();
  if (!id) return view;
  // Remembered before attaching, so that the segment is still removed when shmat fails.
  rememberForRemoval(*id);
  void* address = ::shmat(*id, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) return view;
  attached_.push_back(address);
  view.shmid = *id;
  view.address = address;
  return view;
}

std::vector<std::string> ModuleHostTest::logTexts() const {
  std::vector<std::string> texts;
  std::istringstream lines(readFile(agentDir_ + "/logs/web_log"));
  std::string line;
  constexpr size_t kStampLength = 21;  // "dd/mm/yyyy hh:mm:ss  "
  while (std::getline(lines, line)) {
    // Lines shorter than a time stamp are kept whole.
    texts.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  }
  return texts;
}

bool ModuleHostTest::logHas(const std::string& text) const {
  for (const std::string& line : logTexts()) {
    if (line == text) return true;
  }
  return false;
}

void ModuleHostTest::publish(SegmentView& segment, const ConfigInfo& config) {
  ConfigInfo* shared = segment.config();
  // The copy below overwrites the whole block, including these two fields, so they are saved
  // first.
  int32_t version = shared->configVersion;
  int32_t parent = shared->parentPid;
  std::memcpy(shared, &config, sizeof config);
  shared->parentPid = parent;
  // Stored last with release order, so a reader that acquires the new number also sees the copied
  // block. Version 0 becomes 1, and 4 becomes 5.
  __atomic_store_n(&shared->configVersion, version < 1 ? 1 : version + 1, __ATOMIC_RELEASE);
}

void ModuleHostTest::rememberForRemoval(int shmid) {
  // Keeps each identifier once, since a test may attach the same segment repeatedly and TearDown
  // adds it again.
  for (int known : segments_) {
    if (known == shmid) return;
  }
  segments_.push_back(shmid);
}

void addSite(ConfigInfo& config, const std::string& name, const std::vector<std::string>& aliases) {
  // The old count is the new site's index, which addCategory later takes as its site argument.
  int site = config.numSites++;
  std::snprintf(config.siteNames[site], kNameSize, "%s", name.c_str());
  config.numSiteAliases[site] = static_cast<int32_t>(aliases.size());
  for (size_t a = 0; a < aliases.size(); ++a) {
    std::snprintf(config.siteAliases[site][a], kNameSize, "%s", aliases[a].c_str());
  }
}

void addCategory(ConfigInfo& config, int site, const std::vector<std::string>& patterns) {
  // Takes the next free slot of the site. The block must start zeroed, because the piece counts
  // below are incremented from their present value.
  CategoryInfo& category = config.siteCategories[site][config.numSiteCategories[site]++];
  category.numSections = static_cast<int32_t>(patterns.size());
  for (size_t j = 0; j < patterns.size(); ++j) {
    SectionInfo& section = category.sections[j];
    std::string pattern = patterns[j];
    section.leadingWildcard = !pattern.empty() && pattern.front() == '*';
    // A lone "*" counts as leading only; otherwise its one character would be stripped twice and
    // pop_back would meet an empty string.
    section.trailingWildcard = pattern.size() > 1 && pattern.back() == '*';
    std::string inner = pattern.substr(section.leadingWildcard ? 1 : 0);
    if (section.trailingWildcard) inner.pop_back();
    std::istringstream pieces(inner);
    std::string piece;
    // "/admin*" yields the piece "/admin" with a trailing wildcard, "/a*b" yields "/a" and "b"
    // with none, and "*" yields no pieces.
    while (std::getline(pieces, piece, '*')) {
      int k = section.numPieces++;
      std::snprintf(section.pieces[k], kPieceSize, "%s", piece.c_str());
      section.pieceLengths[k] = static_cast<int32_t>(piece.size());
    }
  }
}

}  // namespace vostrel::testing
