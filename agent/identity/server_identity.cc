// server_identity.cc -- run records, the configured names and the derived ones.
#include "agent/identity/server_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "agent/files/small_file.h"
#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

// Gives each measured server a family, a root and a name. Run records are written as small files
// in the config directory and later found again by comparing the segment in the server's
// registration file with the descriptor's. identify then prefers what the record says over what
// the descriptor holds, and a configured naming over a derived name. Roots are compared as text,
// so both sides must end in a slash, which withSlash and parseRunRecord see to.
constexpr const char* kRunPrefix = "run.";
constexpr std::size_t kMaxRunRecord = 8192;
constexpr std::size_t kMaxRegistration = 64 * 1024;
constexpr const char* kRootKey = "Root=";
constexpr const char* kFamilyKey = "Family=";
constexpr const char* kConfigKey = "Config=";
constexpr const char* kStateKey = "State=";

// An empty path becomes "/".
std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The Shmid= of a registration file's first such line.
std::optional<int> registeredSegment(const std::string& root, const std::string& stateDir) {
  char path[4096];
  if (!files::serverStatePath(root.c_str(), stateDir.c_str(), files::kRegistrationName, path,
                              sizeof path)) {
    return std::nullopt;
  }
  auto text = readSmallFile(path, kMaxRegistration, FileLinks::kAny);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(files::kShmidKey)) continue;
    std::string digits = line.substr(std::strlen(files::kShmidKey));
    // Ten digits at most keep std::stoll from throwing; the largest such number, 9999999999, is
    // then refused by the int check.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    long long value = std::stoll(digits);
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<int>(value);
  }
  return std::nullopt;
}

// Refuses only C0 controls and DEL; bytes from 0x80 up pass, so paths may hold UTF-8.
bool printable(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Lower-cases the descriptor's own word, so "APACHE" becomes "apache"; an empty one gives
// "unknown", which keeps the label from being empty.
std::string fallbackFamily(const std::string& serverType) {
  if (serverType.empty()) return "unknown";
  std::string family;
  for (char c : serverType) {
    family += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return family;
}

}  // namespace

std::string familyLabel(const FamilyTraits& traits, bool ibm, const std::string& mpm,
                        bool iplanetEndpoints) {
  // Takes precedence over the family and the MPM: an Apache 2 started as IBM's is "ibm", while a
  // plain one with "prefork" is "apache2-prefork".
  if (ibm) return "ibm";
  switch (traits.family) {
    case ServerFamily::kApache:
      return "apache13";
    case ServerFamily::kApache2:
      return mpm.empty() ? "apache2" : "apache2-" + mpm;
    case ServerFamily::kNetscape:
      return iplanetEndpoints ? "iplanet6" : "netscape";
    default:
      return traits.name;
  }
}

// Answers the first -f or -c argument, or an empty string when there is none. Element 0 is the
// program itself and is not looked at.
std::string configOfCommand(const std::vector<std::string>& command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string& a = command[i];
    if ((a == "-f" || a == "-c") && i + 1 < command.size()) return command[i + 1];
    // A joined value counts only when it starts with a slash: "-f/etc/httpd.conf" gives the path,
    // while a word such as "-foreground" is not cut into one.
    if (a.size() > 2 && (a.starts_with("-f") || a.starts_with("-c")) && a[2] == '/') {
      return a.substr(2);
    }
  }
  return {};
}

std::string runRecordPath(const std::string& configDir, const std::string& root) {
  // Hashed with its slash, so "/srv/www" and "/srv/www/" share one record.
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a: one file per root, whatever its length
  for (unsigned char c : withSlash(root)) hash = (hash ^ c) * 1099511628211ULL;
  char name[32];
  // Zero-padded to 16 digits, because findRunRecord accepts only names of exactly that length.
  std::snprintf(name, sizeof name, "%s%016llx", kRunPrefix, static_cast<unsigned long long>(hash));
  return configDir + "/" + name;
}

std::string formatRunRecord(const RunRecord& record) {
  // State= is left out when empty, since parseRunRecord refuses an empty one; Config= may be empty
  // and is written regardless.
  return std::string(kRootKey) + withSlash(record.root) + "\n" + kFamilyKey + record.family + "\n" +
         kConfigKey + record.config + "\n" +
         (record.stateDir.empty() ? std::string() : kStateKey + record.stateDir + "\n");
}

std::optional<RunRecord> parseRunRecord(const std::string& text) {
  // The final line feed shows that the text was not cut short.
  if (text.empty() || text.back() != '\n' || text.size() > kMaxRunRecord) return std::nullopt;
  RunRecord record;
  std::istringstream lines(text);
  std::string line;
  bool root = false, family = false;
  while (std::getline(lines, line)) {
    if (!printable(line)) return std::nullopt;
    // Root= and Family= may appear once: a second one fails this test, matches no later branch and
    // refuses the record.
    if (line.starts_with(kRootKey) && !root) {
      record.root = line.substr(std::strlen(kRootKey));
      root = !record.root.empty() && record.root.front() == '/' && record.root.back() == '/';
      if (!root) return std::nullopt;
    } else if (line.starts_with(kFamilyKey) && !family) {
      record.family = line.substr(std::strlen(kFamilyKey));
      family = !record.family.empty() && record.family.size() <= 64;
      if (!family) return std::nullopt;
    } else if (line.starts_with(kConfigKey)) {
      record.config = line.substr(std::strlen(kConfigKey));
    } else if (line.starts_with(kStateKey)) {
      record.stateDir = line.substr(std::strlen(kStateKey));
      if (record.stateDir.empty() || record.stateDir.front() != '/') return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!root || !family) return std::nullopt;
  return record;
}

// Writes under a temporary name and renames it over the old record, so a reader sees either the
// old text or the new, never half of one. `why` must not be null.
bool writeRunRecord(const std::string& configDir, const RunRecord& record, std::string* why) {
  const std::string path = runRecordPath(configDir, record.root);
  // mkostemp replaces the X's in place, so this string then holds the real name for rename and
  // unlink. The suffix also makes findRunRecord ignore the file.
  std::string temporary = path + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot create a file in " + configDir + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = formatRunRecord(record);
  // A short write counts as a failure. mkostemp creates the file for its owner alone, and 0640
  // lets the group read it.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, 0640) == 0;
  // close comes first in the expression, so the descriptor is released even when the write failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Several checks must agree: a finished name, a readable and well-formed record, an accepted owner
// and the right segment. A record that fails one is passed over and the search goes on.
std::optional<RunRecord> findRunRecord(const std::string& configDir, const Descriptor& d) {
  DIR* dir = opendir(configDir.c_str());
  if (!dir) return std::nullopt;
  std::optional<RunRecord> found;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Only finished records: a temporary file has a suffix after the hash.
    if (!name.starts_with(kRunPrefix) || name.size() != std::strlen(kRunPrefix) + 16) continue;
    uid_t owner = 0;
    std::string path = configDir;
    path.append("/").append(name);
    auto text = readSmallFile(path, kMaxRunRecord, FileLinks::kAny, nullptr, &owner);
    if (!text) continue;
    auto record = parseRunRecord(*text);
    // Anyone in the group may write here: a record names a server only when whoever wrote the
    // descriptor wrote it too, or root did (`vostrel run` as root starts a server whose
    // descriptor is its workers' user's; nobody else can make a file root's).
    if (!record || (owner != d.ownerUid && owner != 0)) continue;
    // A registration that cannot be read gives an empty optional, which differs from any number,
    // so the record is skipped. This also drops records of a root whose server now has another
    // segment.
    if (registeredSegment(record->root, record->stateDir) != d.shmid) continue;
    record->owner = owner;
    found = std::move(record);
    break;
  }
  closedir(dir);
  return found;
}

std::string firstEndpoint(const Descriptor& d) {
  for (const auto& e : d.endpoints) {
    // Entries with port -1 stand for any port and would make a poor name.
    if (e.port >= 0) return e.address + ":" + std::to_string(e.port);
  }
  return {};
}

const ServerNaming* matchNaming(const std::vector<ServerNaming>& namings, const Descriptor& d,
                                const RunRecord* run) {
  for (const auto& naming : namings) {
    // An empty field of a naming sets no condition; a root or config that is set can match only
    // when a run record was found.
    if (!naming.root.empty() && (!run || withSlash(naming.root) != run->root)) continue;
    if (!naming.config.empty() && (!run || naming.config != run->config)) continue;
    if (!naming.listen.empty()) {
      bool listens = false;
      for (const auto& e : d.endpoints) {
        listens = listens || naming.listen == e.address + ":" + std::to_string(e.port);
      }
      if (!listens) continue;
    }
    // The first match wins, so a naming with few conditions hides later ones that are more exact.
    return &naming;
  }
  return nullptr;
}

Identity identify(const std::vector<ServerNaming>& namings, const Descriptor& d,
                  const std::optional<RunRecord>& run) {
  Identity id;
  // What `vostrel run` recorded, else what the measuring process identified itself.
  id.family = run ? run->family : !d.shimFamily.empty() ? d.shimFamily : fallbackFamily(d.family);
  id.root = run ? run->root : "";
  if (const ServerNaming* naming = matchNaming(namings, d, run ? &*run : nullptr)) {
    id.name = naming->name;
    return id;
  }
  std::string endpoint = firstEndpoint(d);
  id.name = id.family + ":" + (endpoint.empty() ? "pid" + std::to_string(d.pid) : endpoint);
  return id;
}

}  // namespace vostrel::agent
