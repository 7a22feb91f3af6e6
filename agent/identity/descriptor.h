// descriptor.h -- the descriptor files ("<agent dir>/config/havrix.<pid>")
// through which the measured servers announce their segments.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrel::agent {

struct Endpoint {
  std::string address;  // as the server's configuration writes it
  int port = 0;         // -1: any port (SSL entries)
};

struct Descriptor {
  std::string path;
  int pid = 0;         // the creating process, from the file name
  std::string family;  // "APACHE" or "NETSCAPE", as the file says
  std::vector<Endpoint> endpoints;
  int shmid = -1;
  int structures = 0;                       // buckets
  uid_t ownerUid = static_cast<uid_t>(-1);  // of the file: who wrote it (-1 when not read)
  // How the server meters its SSL connections: "plaintext" (through the TLS library) or
  // "bytes", from the shim's companion file "<path>.tls" when it names this segment; "bytes"
  // without one (a shim that writes none counts SSL connections in bytes only).
  std::string tls = "bytes";
  // The family the measuring process identified ("apache2-event", "nginx", ...), from its
  // companion file "<path>.family" when that names this segment; empty without one.
  std::string shimFamily;
  // The registration file it wrote (its root's logs/.vostrel or its state directory's), from the
  // same companion; empty without one. Its environment may not tell it: nginx overwrites
  // /proc/PID/environ with its title.
  std::string registration;
  // The extension segment (extension.h) its companion "<path>.ext" names, -1 without one;
  // `extensionFor` is the result segment that companion says it belongs to (checked on attach).
  int extension = -1;
  int extensionFor = -1;
  // The companions left out because another user wrote them, or others may write them:
  // "PATH: why", one each.
  std::vector<std::string> refusedCompanions;
};

// The pid in a file name "havrix.<digits>", or nullopt for any other name.
std::optional<int> descriptorPid(const std::string& fileName);

// Parses a descriptor file's text. Answers nullopt when a required line
// ("Shmid=", "Structures=") is missing or malformed, the file is cut short
// (a server may still be writing it), or a Listen= entry or the Server_Type=
// value is not clean text (clean_text.h) of at most 300 bytes; `why` (when not
// null) says which.
std::optional<Descriptor> parseDescriptor(const std::string& text, std::string* why = nullptr);

// The mode a companion file's text gives for segment `shmid`: its "Tls=" value when its
// "Shmid=" line names that segment and the value is "plaintext" or "bytes"; nullopt otherwise.
std::optional<std::string> parseTlsMode(const std::string& text, int shmid);

// The family a companion's text names for segment `shmid`: lower-case letters, digits and
// '-', at most 31 of them; nullopt for anything else or another segment's.
std::optional<std::string> parseFamily(const std::string& text, int shmid);

// The registration file's path a family companion's text names for segment `shmid`: an absolute
// path without control characters; nullopt for anything else or another segment's.
std::optional<std::string> parseRegistrationPath(const std::string& text, int shmid);

// The companion "<path>.ext"'s "Shmid=" and "Extension=" values; nullopt when either is
// missing or not a non-negative number.
struct ExtensionNames {
  int shmid = -1;
  int extension = -1;
};
std::optional<ExtensionNames> parseExtensionNames(const std::string& text);

// Reads and parses one file (no symbolic link followed, at most 64 KiB);
// nullopt when it cannot be read or parsed, with the reason in `why`. Its companions are taken
// only when root or the descriptor file's own writer wrote them and neither the group nor
// others may write them (the shim makes them 0640): anyone in the agent's group can put a file
// beside a real server's descriptor.
std::optional<Descriptor> readDescriptor(const std::string& path, std::string* why);

// Every descriptor file of a config directory, sorted by pid; files that do
// not parse are skipped and named in `skipped` with their reasons ("PATH: why"; a directory
// that exists but cannot be listed is named the same way, with what would let this user in).
std::vector<Descriptor> listDescriptors(const std::string& configDir,
                                        std::vector<std::string>* skipped);

}  // namespace vostrel::agent
