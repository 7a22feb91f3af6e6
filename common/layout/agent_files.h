// agent_files.h -- names and line forms of the files the measuring processes
// and the agent exchange. One definition for the shim, the module and the agent.
#pragma once

namespace vostrel::files {

// The agent directory: VOSTREL_AGENT_DIR, or this default.
inline constexpr const char* kAgentDirVariable = "VOSTREL_AGENT_DIR";
inline constexpr const char* kDefaultAgentDir = "/opt/vostrel/agent";

// Below the agent directory.
inline constexpr const char* kLogRelative = "logs/web_log";
inline constexpr const char* kDescriptorPrefixRelative = "config/havrix.";  // + creator's pid
inline constexpr const char* kDescriptorBaseName = "havrix.";
inline constexpr const char* kLockRelative = "data/havrix_LOCK";
// The agent's saved totals: while it exists an agent meters this host and will come back for
// a withdrawn segment that no agent was attached to (segment_removal.h).
inline constexpr const char* kTotalsRelative = "data/totals";
// The running agent holds this file with flock for its whole life (agent_lock.h).
inline constexpr const char* kAgentLockRelative = "data/agent.lock";

// Below the server root (which always ends in '/'). The registration and
// endpoint/module files are named through serverStatePath (state_files.h).
inline constexpr const char* kPidFileRelative = "logs/httpd.pid";

// Keys of the registration file ("Shmid=", "File=", "Structures=") and of the
// descriptor file ("Listen=", "Shmid=", "Server_Type=", "Structures=").
inline constexpr const char* kListenKey = "Listen=";
inline constexpr const char* kShmidKey = "Shmid=";
inline constexpr const char* kFileKey = "File=";
inline constexpr const char* kServerTypeKey = "Server_Type=";
inline constexpr const char* kStructuresKey = "Structures=";
inline constexpr const char* kServerTypeApache = "APACHE";
inline constexpr const char* kServerTypeNetscape = "NETSCAPE";

// A shim's companion of its descriptor file, "<descriptor file>.tls": "Shmid=%d\nTls=%s\n"
// with "plaintext" or "bytes". Removed with the descriptor file.
inline constexpr const char* kTlsModeSuffix = ".tls";
inline constexpr const char* kTlsKey = "Tls=";

// The measuring process's companion naming the family it identified, "<descriptor file>.family":
// "Shmid=%d\nFamily=%s\nRegistration=%s\n" (lower case letters, digits and '-'; the path of the
// registration file it wrote, which its environment alone may no longer tell). Removed with the
// descriptor.
inline constexpr const char* kFamilySuffix = ".family";
inline constexpr const char* kFamilyKey = "Family=";
inline constexpr const char* kRegistrationKey = "Registration=";

// The creating process's companion naming the extension segment (extension.h) made beside
// segment `Shmid`, "<descriptor file>.ext": "Shmid=%d\nExtension=%d\n". Removed with the
// descriptor.
inline constexpr const char* kExtensionSuffix = ".ext";
inline constexpr const char* kExtensionKey = "Extension=";

// Every companion of a descriptor file, moved and removed with it.
inline constexpr const char* kCompanionSuffixes[] = {kTlsModeSuffix, kFamilySuffix,
                                                     kExtensionSuffix};

// A registration file's line naming a withdrawn segment of an earlier run that no agent has
// read yet, after its three lines: "Left=%d %d %s %lld\n" (segment, buckets, descriptor file,
// when the run ended in seconds since the epoch).
inline constexpr const char* kLeftKey = "Left=";

// Optional group for the shared objects and files (name or number).
inline constexpr const char* kGroupVariable = "VOSTREL_GROUP";

}  // namespace vostrel::files
