// small_file.h -- the whole of a small regular file that others may write into the agent's
// directories, read without following a link at its last step.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vostrel::agent {

// kOne refuses a file with a second name: in a directory that anyone of the group can write,
// that may be some other file than the one a server wrote.
enum class FileLinks { kAny, kOne };

// The text of the regular file at `path` when it has at most `limit` bytes (and one link, for
// kOne); nullopt otherwise, with the reason in `why` (and, when the modes refuse it, whose
// group is missing). `owner` and `mode` receive the file's owner and mode.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit,
                                         FileLinks links, std::string* why = nullptr,
                                         uid_t* owner = nullptr, mode_t* mode = nullptr);

}  // namespace vostrel::agent
