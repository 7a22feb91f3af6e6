// access_check.h -- whether a given user may read or write a path (by its mode, owner and
// group, with the user's groups from the group database), and the sentence that says what to
// change when the caller itself may not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vostrel::agent {

inline constexpr int kMayRead = 4;
inline constexpr int kMayWrite = 2;
inline constexpr int kMaySearch = 1;

// `uid` may do all of `bits` (kMay*) on a file of status `st`: root always may; otherwise the
// owner's, the group's (the user's primary and supplementary groups) or the others' bits.
bool userMay(uid_t uid, const struct stat& st, int bits);

// The same for a path (stat follows links); false when it does not exist.
bool userMayPath(uid_t uid, const std::string& path, int bits);

// A user's or group's name, or its number when the database has none.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

// "mode 2770, owner vostrel, group vostrel" for a path; "missing" when it does not exist.
std::string describePath(const std::string& path);

// Empty when this process (its effective user) may do `bits` on `path`; otherwise why not and
// how to fix it, e.g. "user nobody is not in group vostrel of /var/lib/vostrel/config (mode
// 2770): add it with `usermod -aG vostrel nobody` and log in again, or run as root".
std::string accessProblem(const std::string& path, int bits);

}  // namespace vostrel::agent
