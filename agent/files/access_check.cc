// access_check.cc -- permission checks on behalf of a user, and their explanations.
#include "agent/files/access_check.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace vostrel::agent {
namespace {

// Answers permission questions in two ways: by computing from mode, owner and group for any given
// user, and by asking the kernel for the process itself. userMay picks one class of mode bits,
// with inGroup consulting the user and group databases; a user unknown there belongs to no group.
// accessProblem uses the same pieces only to word a refusal the kernel has already given.
bool inGroup(uid_t uid, gid_t gid) {
  struct passwd* pw = getpwuid(uid);
  if (pw == nullptr) return false;
  if (pw->pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and leaves the needed size in `count`, so
  // a second call with that size can succeed.
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The mask drops the file type but keeps setuid, setgid and sticky, so a directory can show as
// "2770".
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Names one action even for several bits: read and write together give "write".
const char* wanted(int bits) {
  if (bits & kMayWrite) return "write";
  if (bits & kMayRead) return "read";
  return "enter";
}

}  // namespace

bool userMay(uid_t uid, const struct stat& st, int bits) {
  if (uid == 0) return true;
  unsigned granted;
  // Exactly one class applies, as in the kernel: an owner denied by the owner bits gets no help
  // from the group's. For a group member and mode 0640, `granted` is 4, so read passes but read
  // with write (6) does not.
  if (st.st_uid == uid) {
    granted = (st.st_mode >> 6) & 7;
  } else if (inGroup(uid, st.st_gid)) {
    granted = (st.st_mode >> 3) & 7;
  } else {
    granted = st.st_mode & 7;
  }
  return (granted & static_cast<unsigned>(bits)) == static_cast<unsigned>(bits);
}

bool userMayPath(uid_t uid, const std::string& path, int bits) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && userMay(uid, st, bits);
}

std::string userName(uid_t uid) {
  if (struct passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (struct group* gr = getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

std::string describePath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return "mode " + octal(st.st_mode) + ", owner " + userName(st.st_uid) + ", group " +
         groupName(st.st_gid);
}

std::string accessProblem(const std::string& path, int bits) {
  const uid_t self = geteuid();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path + " is missing";
  // The kernel's answer decides; the mode only explains it.
  const int how = ((bits & kMayRead) ? R_OK : 0) | ((bits & kMayWrite) ? W_OK : 0) |
                  ((bits & kMaySearch) ? X_OK : 0);
  // eaccess judges by the effective user and group, where access() would use the real ones.
  if (eaccess(path.c_str(), how) == 0) return {};
  const std::string user = userName(self);
  const std::string group = groupName(st.st_gid);
  std::string text =
      "user " + user + " may not " + wanted(bits) + " " + path + " (" + describePath(path) + ")";
  const unsigned groupBits = (st.st_mode >> 3) & 7;
  // Joining the group is suggested only if it would help: an owner is judged by the owner bits,
  // and the group bits must cover everything asked for.
  if (st.st_uid != self && !inGroup(self, st.st_gid) &&
      (groupBits & static_cast<unsigned>(bits)) == static_cast<unsigned>(bits)) {
    text += ": " + user + " is not in group " + group + "; add it with `usermod -aG " + group +
            " " + user + "` (then log in again), or run as root";
  }
  return text;
}

}  // namespace vostrel::agent
