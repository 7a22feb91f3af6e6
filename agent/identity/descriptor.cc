// descriptor.cc -- reading the servers' descriptor files.
#include "agent/identity/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "agent/files/access_check.h"
#include "agent/files/clean_text.h"
#include "agent/files/small_file.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

// Turns the descriptor files of a directory into Descriptor records. listDescriptors picks files
// by name and hands each path to readDescriptor, which reads and parses the file and then adds
// optional values from the companion files beside it. The order matters: the descriptor's owner
// decides which companions are accepted, and its segment number which of their values count. A
// fault in the descriptor drops the whole record, while an unusable companion costs only its own
// values.
constexpr std::size_t kMaxDescriptorSize = 64 * 1024;
constexpr std::size_t kMaxCompanionSize = 4 * 1024;
// A Listen= entry or Server_Type= value: a host name or address with its port at most.
constexpr std::size_t kMaxTextValue = 300;

std::optional<int> parseInt(const std::string& text) {
  // Ten characters at most, sign included, keep std::stoll from overflowing and throwing; the
  // range check below then refuses values such as 2147483648.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits, and std::stoll would throw on it.
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  long long value = std::stoll(text);
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<int>(value);
}

// A companion's text, when the descriptor's writer (or root) wrote it and nobody else may
// write it; a missing one is no refusal, another user's is named in `refused`.
std::optional<std::string> readCompanion(const std::string& path, uid_t writer,
                                         std::vector<std::string>& refused) {
  uid_t owner = static_cast<uid_t>(-1);
  mode_t mode = 0;
  std::string why;
  auto text = readSmallFile(path, kMaxCompanionSize, FileLinks::kOne, &why, &owner, &mode);
  if (!text) return std::nullopt;
  // The directory is open to the group, so ownership is what ties a companion to the descriptor;
  // root is accepted beside the descriptor's writer.
  if (owner != 0 && owner != writer) {
    refused.push_back(path + ": written by user " + userName(owner) + ", not by " +
                      userName(writer) + " who wrote the descriptor file (or root)");
    return std::nullopt;
  }
  // Mode 0640 has neither write bit and passes; 0660 keeps the group's bit and is refused, since
  // the text could then come from someone other than the owner.
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 0777));
    refused.push_back(path + ": mode " + octal + " lets others than its writer change it");
    return std::nullopt;
  }
  return text;
}

}  // namespace

// What follows the prefix must be digits only, so a companion such as "havrix.123.tls" is no
// descriptor name and listDescriptors passes over it. Zero is refused as well.
std::optional<int> descriptorPid(const std::string& fileName) {
  const std::string prefix = files::kDescriptorBaseName;
  if (!fileName.starts_with(prefix.c_str())) return std::nullopt;
  std::string digits = fileName.substr(prefix.size());
  if (digits.empty() || digits[0] == '-') return std::nullopt;
  auto pid = parseInt(digits);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// Reads the text line by line and ignores lines with unknown keys. Listen= lines add up, while for
// the other keys the last line counts. One malformed value of a known key refuses the whole text,
// except a Listen= entry without a numeric port, which is left out.
std::optional<Descriptor> parseDescriptor(const std::string& text, std::string* why) {
  // Quotes at most 80 bytes of the value, escaped, so the message stays short and printable; a
  // character cut at byte 80 shows as \xHH.
  auto unclean = [&](const char* key, const std::string& value) -> std::optional<Descriptor> {
    if (why) {
      *why = std::string(key) + "\"" + escapeForTerminal(value.substr(0, 80)) +
             "\" is not UTF-8 text without control characters (at most " +
             std::to_string(kMaxTextValue) + " bytes)";
    }
    return std::nullopt;
  };
  // Set up front, so that the plain nullopt returns below carry a reason. It stays set on success
  // too, so callers may read it only after a failure.
  if (why) *why = "incomplete or malformed (no Shmid= or Structures= line)";
  // Only complete files: the last line ends in a line feed.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  Descriptor d;
  bool haveShmid = false, haveStructures = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(files::kListenKey)) {
      std::string list = line.substr(std::strlen(files::kListenKey));
      std::size_t start = 0;
      while (start < list.size()) {
        std::size_t comma = list.find(',', start);
        // The last entry has no comma: start then becomes list.size() + 1, which ends the loop.
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(start, comma - start);
        if (!isCleanText(entry, kMaxTextValue)) return unclean(files::kListenKey, entry);
        // The last colon separates the port, so an address with colons of its own stays whole:
        // "[::1]:443" gives "[::1]" and 443.
        std::size_t colon = entry.rfind(':');
        if (colon != std::string::npos) {
          if (auto port = parseInt(entry.substr(colon + 1))) {
            d.endpoints.push_back({entry.substr(0, colon), *port});
          }
        }
        start = comma + 1;
      }
    } else if (line.starts_with(files::kShmidKey)) {
      auto value = parseInt(line.substr(std::strlen(files::kShmidKey)));
      // Segment 0 is valid; -1 is kept as the mark of a Descriptor without one.
      if (!value || *value < 0) return std::nullopt;
      d.shmid = *value;
      haveShmid = true;
    } else if (line.starts_with(files::kServerTypeKey)) {
      d.family = line.substr(std::strlen(files::kServerTypeKey));
      if (!isCleanText(d.family, kMaxTextValue)) return unclean(files::kServerTypeKey, d.family);
    } else if (line.starts_with(files::kStructuresKey)) {
      auto value = parseInt(line.substr(std::strlen(files::kStructuresKey)));
      // Limits the bucket count to 1 through 4096, so users of the record never see zero or a huge
      // count.
      if (!value || *value < 1 || *value > 4096) return std::nullopt;
      d.structures = *value;
      haveStructures = true;
    }
  }
  if (!haveShmid || !haveStructures) return std::nullopt;
  return d;
}

// The values are judged only after the loop, so Shmid= and Tls= may come in either order. A
// malformed Shmid= line empties `named`, and the mode is then refused as if no segment were named.
std::optional<std::string> parseTlsMode(const std::string& text, int shmid) {
  std::optional<int> named;
  std::optional<std::string> mode;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(files::kShmidKey)) {
      named = parseInt(line.substr(std::strlen(files::kShmidKey)));
    } else if (line.starts_with(files::kTlsKey)) {
      mode = line.substr(std::strlen(files::kTlsKey));
    }
  }
  if (!named || *named != shmid || !mode || (*mode != "plaintext" && *mode != "bytes")) {
    return std::nullopt;
  }
  return mode;
}

std::optional<std::string> parseFamily(const std::string& text, int shmid) {
  std::optional<int> named;
  std::optional<std::string> family;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(files::kShmidKey)) {
      named = parseInt(line.substr(std::strlen(files::kShmidKey)));
    } else if (line.starts_with(files::kFamilyKey)) {
      family = line.substr(std::strlen(files::kFamilyKey));
    }
  }
  // Requires the segment to match before the name is looked at, so a leftover companion of another
  // segment gives no family.
  if (!named || *named != shmid || !family || family->empty() || family->size() > 31) {
    return std::nullopt;
  }
  for (char c : *family) {
    // "apache2-event" passes; "Apache" fails on its capital and "apache2.4" on the dot.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return family;
}

// Looks in the same text as parseFamily but judges it separately, so a bad family name does not
// cost the path, nor the other way round.
std::optional<std::string> parseRegistrationPath(const std::string& text, int shmid) {
  std::optional<int> named;
  std::optional<std::string> path;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(files::kShmidKey)) {
      named = parseInt(line.substr(std::strlen(files::kShmidKey)));
    } else if (line.starts_with(files::kRegistrationKey)) {
      path = line.substr(std::strlen(files::kRegistrationKey));
    }
  }
  if (!named || *named != shmid || !path || path->empty() || path->front() != '/') {
    return std::nullopt;
  }
  // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for negative values below
  // 0x20.
  for (unsigned char c : *path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return path;
}

// Unlike the other companion parsers it takes no segment to compare with; it hands back both
// numbers, and readDescriptor stores them side by side.
std::optional<ExtensionNames> parseExtensionNames(const std::string& text) {
  std::optional<int> shmid, extension;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(files::kShmidKey)) {
      shmid = parseInt(line.substr(std::strlen(files::kShmidKey)));
    } else if (line.starts_with(files::kExtensionKey)) {
      extension = parseInt(line.substr(std::strlen(files::kExtensionKey)));
    }
  }
  if (!shmid || !extension || *shmid < 0 || *extension < 0) return std::nullopt;
  return ExtensionNames{*shmid, *extension};
}

std::optional<Descriptor> readDescriptor(const std::string& path, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<Descriptor> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Without a slash rfind answers npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  auto pid = descriptorPid(name);
  if (!pid) return fail("not a descriptor file name");
  std::string reason;
  uid_t owner = static_cast<uid_t>(-1);
  // The owner must come from this read: the companions below are compared with it.
  auto text = readSmallFile(path, kMaxDescriptorSize, FileLinks::kOne, &reason, &owner);
  if (!text) return fail(reason);
  auto d = parseDescriptor(*text, &reason);
  if (!d) return fail(reason);
  d->path = path;
  d->pid = *pid;
  d->ownerUid = owner;
  // The companion names the segment it belongs to: one a server of an earlier run with the
  // same pid left cannot speak for this one.
  auto& refused = d->refusedCompanions;
  if (auto companion = readCompanion(path + files::kTlsModeSuffix, owner, refused)) {
    // When the companion does not fit this segment, tls keeps its default "bytes".
    if (auto mode = parseTlsMode(*companion, d->shmid)) d->tls = *mode;
  }
  if (auto familyText = readCompanion(path + files::kFamilySuffix, owner, refused)) {
    if (auto family = parseFamily(*familyText, d->shmid)) d->shimFamily = *family;
    if (auto registration = parseRegistrationPath(*familyText, d->shmid)) {
      d->registration = *registration;
    }
  }
  // Kept even when it names another result segment: attaching says why it is refused.
  if (auto extensionText = readCompanion(path + files::kExtensionSuffix, owner, refused)) {
    if (auto names = parseExtensionNames(*extensionText)) {
      d->extension = names->extension;
      d->extensionFor = names->shmid;
    }
  }
  return d;
}

// One bad file never hides the others: it is noted in `skipped`, if given, and the scan goes on.
// An empty result can thus mean no files, only bad ones, or a directory that cannot be opened.
std::vector<Descriptor> listDescriptors(const std::string& configDir,
                                        std::vector<std::string>* skipped) {
  std::vector<Descriptor> found;
  DIR* dir = opendir(configDir.c_str());
  if (!dir) {
    // A directory that does not exist yet is no error and is not reported.
    if (skipped && errno != ENOENT) {
      skipped->push_back(configDir + ": cannot open: " + std::strerror(errno));
      if (std::string problem = accessProblem(configDir, kMayRead | kMaySearch); !problem.empty()) {
        skipped->back() += "; " + problem;
      }
    }
    return found;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Other names, the "." and ".." entries included, are passed over without a note.
    if (!descriptorPid(name)) continue;
    std::string why;
    std::string path = configDir;
    path += "/";
    path += name;
    if (auto d = readDescriptor(path, &why)) {
      found.push_back(std::move(*d));
    } else if (skipped) {
      skipped->push_back(path);
      skipped->back() += ": ";
      skipped->back() += why;
    }
  }
  closedir(dir);
  // readdir gives no particular order; sorting by pid keeps the result stable between scans.
  std::sort(found.begin(), found.end(),
            [](const Descriptor& a, const Descriptor& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace vostrel::agent
