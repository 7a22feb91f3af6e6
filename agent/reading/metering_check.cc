// metering_check.cc -- the findings on a registered (or silent) server.
#include "agent/reading/metering_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "agent/files/access_check.h"
#include "agent/reading/segment.h"
#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

constexpr std::size_t kMaxFileText = 64 * 1024;
constexpr std::size_t kMaxLogText = 1024 * 1024;

// The lines the shim and the readers write when they give up, and what they mean.
struct LogSign {
  const char* text;
  const char* reason;
  bool final;  // the shim gives up for good: no need to wait any longer
};
constexpr LogSign kLogSigns[] = {
    {"Could not open Apache config file", "no configuration read", true},
    {"numHttpPort = 0  sslNumHttpPort = 0", "no endpoint found in the server's configuration",
     true},
    {"cannot be read", "no configuration read", false},
    {"cannot be opened", "no configuration read", false},
    {"not found to read Ip and port", "no configuration read", false},
    {"WEB_SERVER not defined", "no configuration read (WEB_SERVER is not set)", false},
    {"No port found for the havrix", "no endpoint found in the server's configuration", true},
    {"Could not find a port no", "no endpoint found in the server's configuration", true},
    {"shared memory cannot be created", "the segment could not be created", true},
};

}  // namespace

std::string registrationFileOf(const std::string& root) {
  char path[4096];
  if (!files::serverStatePath(root.c_str(), std::getenv(files::kStateDirVariable),
                              files::kRegistrationName, path, sizeof path)) {
    return {};
  }
  return path;
}

std::optional<std::string> fileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxFileText) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

std::string announcedDescriptor(const std::string& registrationText) {
  std::istringstream lines(registrationText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(files::kFileKey, 0) == 0) return line.substr(std::strlen(files::kFileKey));
  }
  return {};
}

std::vector<std::string> meteringProblems(const Descriptor& descriptor,
                                          const std::string& agentDir) {
  std::vector<std::string> problems;
  if (descriptor.endpoints.empty()) {
    problems.push_back("no endpoint matched: " + descriptor.path + " lists none");
  }
  SegmentStatus segment = statSegment(descriptor.shmid);
  if (!segment.exists || segment.removed) {
    problems.push_back("segment " + std::to_string(descriptor.shmid) + " of " + descriptor.path +
                       " is gone");
    return problems;
  }
  // The segment belongs to the user the workers run as (or to the creator, who then is the
  // worker): that user must be able to append to the agent's log.
  const uid_t workers = segment.ownerUid;
  const std::string logDir = agentDir + "/logs";
  const std::string log = agentDir + "/" + files::kLogRelative;
  struct stat st {};
  const bool logExists = lstat(log.c_str(), &st) == 0;
  // Something else than a file there is refused by the shim: the log is lost, not the counts.
  const bool reachable = userMayPath(workers, logDir, kMaySearch) &&
                         (logExists ? (!S_ISREG(st.st_mode) || userMay(workers, st, kMayWrite))
                                    : userMayPath(workers, logDir, kMayWrite | kMaySearch));
  if (!reachable) {
    const std::string user = userName(workers);
    const std::string what = logExists ? log : logDir;
    problems.push_back("the workers' user " + user + " cannot write " + what + " (" +
                       describePath(what) + "); add " + user + " to the agent's group or run " +
                       "`vostrel agent` first so that it creates the directory");
  }
  return problems;
}

std::string describeRegistration(const Descriptor& descriptor) {
  std::string text = "family " + (descriptor.family.empty() ? "?" : descriptor.family) +
                     ", segment " + std::to_string(descriptor.shmid) + " (" +
                     std::to_string(descriptor.structures) + " buckets), endpoints ";
  if (descriptor.endpoints.empty()) text += "none";
  for (std::size_t i = 0; i < descriptor.endpoints.size(); ++i) {
    if (i > 0) text += ", ";
    const Endpoint& e = descriptor.endpoints[i];
    text += e.address + ":" + (e.port < 0 ? std::string("*") : std::to_string(e.port));
  }
  return text + ", descriptor " + descriptor.path;
}

std::vector<std::string> logLinesSince(const std::string& logPath, long offset, std::size_t limit) {
  std::vector<std::string> lines;
  // Anyone in the agent's group can plant something there: only a regular file is read, and
  // opening never waits (a FIFO would block until a writer came).
  int fd = open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return lines;
  }
  // Only the tail is of interest.
  const off_t from = std::max<off_t>(offset, st.st_size - static_cast<off_t>(kMaxLogText));
  std::string text;
  if (from < st.st_size && lseek(fd, from, SEEK_SET) == from) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxLogText) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > limit) lines.erase(lines.begin());
  }
  return lines;
}

std::string reasonFromLog(const std::vector<std::string>& lines, bool* final) {
  for (const LogSign& sign : kLogSigns) {
    for (const std::string& line : lines) {
      if (line.find(sign.text) == std::string::npos) continue;
      if (final) *final = sign.final;
      return sign.reason;
    }
  }
  if (final) *final = false;
  return {};
}

}  // namespace vostrel::agent
