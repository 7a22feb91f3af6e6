// small_file.cc -- reading a small file of the agent's directories.
#include "agent/files/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/files/access_check.h"

namespace vostrel::agent {

// Reads a regular file whole into memory, or answers nullopt with a reason. The file is opened
// first and then judged through its descriptor, so the type, link count, owner and mode belong to
// the very file that is read. The owner and mode outputs are set on success only.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit,
                                         FileLinks links, std::string* why, uid_t* owner,
                                         mode_t* mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (why) {
      *why = std::string("cannot open: ") + std::strerror(error);
      // Refused by the modes: say whose group is missing.
      if (error == EACCES) {
        if (std::string problem = accessProblem(path, kMayRead); !problem.empty()) {
          *why += "; " + problem;
        }
      }
    }
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (why) *why = "not a regular file";
    return std::nullopt;
  }
  if (links == FileLinks::kOne && st.st_nlink != 1) {
    close(fd);
    if (why) *why = "has " + std::to_string(st.st_nlink) + " links";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after each block, so a growing file cannot fill memory: text exceeds the limit by at
    // most 4096 bytes.
    if (text.size() > limit) {
      close(fd);
      if (why) *why = "larger than " + std::to_string(limit / 1024) + " KiB";
      return std::nullopt;
    }
  }
  close(fd);
  if (owner) *owner = st.st_uid;
  if (mode) *mode = st.st_mode;
  return text;
}

}  // namespace vostrel::agent
