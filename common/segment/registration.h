// registration.h -- the two files that tell the next start-up and the agent
// where a segment is: the registration file ("<server root>logs/.vostrel")
// and the descriptor file ("<agent dir>/config/havrix.<pid>").
//
// Files are opened with O_NOFOLLOW|O_CLOEXEC, written with one raw write each
// (never through the shim's own hooks), get mode 0640 and the shared
// ownership (ownership.h). Each line is formatted and written as the text it
// is. Nothing here allocates. Call from one thread (start-up and exit); the
// only state kept is what registerSegment wrote, for handOverRegistration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/server_identity.h"
#include "common/base/server_model.h"

namespace vostrel {

inline constexpr std::size_t kRegistrationPathSize = 4096;
inline constexpr int kRegistrationLineSize = 1024;  // lines of up to 1,023 characters

// `root` with a '/' appended when it lacks one ("" becomes "/"). False when
// root is null or the result does not fit in `size` bytes.
bool serverRootWithSlash(const char* root, char* out, std::size_t size);

// serverRootWithSlash(getenv("WEB_SERVER_ROOT")); false when it is unset.
bool serverRootFromEnvironment(char* out, std::size_t size);

// "<serverRoot>logs/.vostrel" (or in the identity's state directory, state_files.h);
// serverRoot ends in '/'. False when too long.
bool registrationPathFor(const ServerIdentity& identity, const char* serverRoot, char* out,
                         std::size_t size);

// "<agent dir>/config/havrix.<pid>". False when too long.
bool descriptorPathFor(int32_t pid, char* out, std::size_t size);

// "NETSCAPE" for the Netscape family, "APACHE" for every other model; the
// module always answers "APACHE".
const char* serverTypeName(ServerModel model);

// True when `path` names a descriptor file this system may delete: directly in
// the agent's config directory, named "havrix." and digits only, and (when it
// exists) a regular file rather than a symbolic link.
bool isDescriptorFileName(const char* path);

// What a registration file says; fields absent from the file keep the values
// shown. Keys count only at the start of a line; reading stops at the
// "Structures=" line.
struct PreviousRegistration {
  bool hasShmid = false;
  int32_t shmid = -1;
  bool hasFile = false;
  char file[kRegistrationLineSize] = {};
  int32_t structures = 0;
  int64_t endedAt = 0;  // a "Left=" line's: when that run ended (seconds since the epoch)
};

// False (and logs "%s file does not exist for shared mem check", module:
// "%s file not Exist for shared mem check") when the file cannot be opened.
bool readRegistrationFile(const char* path, PreviousRegistration* out);

// The digits right after the first line that begins with "Shmid=" (how an
// iPlanet 6 worker finds the segment). 1 found, 0 no such line, -1 the file
// cannot be opened (errno set). Logs nothing.
int readRegisteredShmid(const char* path, int32_t* out);

// Removes the files that go with a descriptor file (agent_files.h: kCompanionSuffixes), where
// they exist. Logs nothing.
void unlinkCompanionFiles(const char* descriptorPath);

// Writes "<descriptorPath><suffix>" with `contentLength` bytes of `content` (the shared owner
// and mode, errno kept); false, logged as the `what` file, when it cannot (a length of 0 or less
// included).
bool writeCompanionFile(const char* descriptorPath, const char* suffix, const char* content,
                        int contentLength, const char* what);

// Writes "<descriptorPath>.family" naming `family` and the registration file at
// `registrationPath` for segment `segmentId`; false (logged) when it cannot, or (silently) when
// the family is empty.
bool writeFamilyFile(const char* descriptorPath, int32_t segmentId, const char* family,
                     const char* registrationPath);

// Writes "<descriptorPath>.ext" naming extension segment `extension` beside segment `segmentId`;
// false (logged) when it cannot.
bool writeExtensionFile(const char* descriptorPath, int32_t segmentId, int32_t extension);

// The extension segment "<descriptorPath>.ext" names beside segment `segmentId`: 1 found (into
// *extension), 0 the file names another segment or no extension, -1 it cannot be opened.
int readExtensionFile(const char* descriptorPath, int32_t segmentId, int32_t* extension);

// Gives the companion files of `fromDescriptor` the names of `toDescriptor`'s (a hand-over).
void moveCompanionFiles(const char* fromDescriptor, const char* toDescriptor);

// Removes what an earlier run left, unless another live process running this
// program (a copy of a running server's tree carries its registration) is the
// one the descriptor file is named after or the one that created the segment:
// then nothing is removed and a line says so. Otherwise: the named segment only when it exists,
// has exactly segmentSize(structures) bytes and was created by this user
// (shm_perm.cuid == geteuid()); its buckets' semaphore sets under the same
// creator check; the named descriptor file (and its companions) only when
// isDescriptorFileName, and with it the extension segment its ".ext" names
// beside that segment, under the same size and creator checks.
// The old segment is detached again after its semaphores are read.
// Except: up to three runs' segments that were withdrawn with no agent attached and that no
// agent has read since (still marked withdrawn, attached by nobody, ended within a day, this
// user's, their descriptor file there) stay with their files for the agent's return, the newest
// first, whether named by the file's first lines or by its "Left=" lines; the next
// writeRegistrationFile names them again.
void removePreviousRegistration(const char* registrationPath);

// Writes "Shmid=%d\nFile=%s\nStructures=%d\n", then a "Left=%d %d %s %lld\n" line (the
// last: when that run ended) for each
// segment the last removePreviousRegistration kept, replacing the content. Logs
// "%s File cannot be created for writing" and answers false on failure.
bool writeRegistrationFile(const char* path, int32_t shmid, const char* descriptorPath,
                           int32_t structures);

// One endpoint as the descriptor file's Listen line shows it.
struct ListenEntry {
  const char* address;  // as written in the configuration
  int32_t port;
};

// "Listen=" then the HTTP entries and the SSL entries, "%s:%d" each, separated
// by single commas (none after the last entry of the whole list), no line
// feed. Answers the length written, or -1 when it does not fit.
int formatListenLine(char* out, std::size_t size, const ListenEntry* http, int numHttp,
                     const ListenEntry* ssl, int numSsl);

// The whole descriptor file from the identity's endpoints: the Listen line, then
// "\nShmid=%d\nServer_Type=%s\nStructures=%d\n". Answers the length, or -1 when it does
// not fit.
int formatDescriptorContent(char* out, std::size_t size, const ServerIdentity& identity,
                            int32_t shmid, const char* serverType, int32_t structures);

// Writes formatDescriptorContent into `path`, replacing it. Logs "cannot open
// the file: %s" (module: "cannot open %s File ") and answers false on failure.
bool writeDescriptorFile(const char* path, const ServerIdentity& identity, int32_t shmid,
                         const char* serverType, int32_t structures);

// The registration as a whole (after a segment was created): removes the
// previous registration, writes the registration file below `serverRoot`
// (ending in '/'), the companions and the descriptor file named after
// `creatorPid`. An extension segment whose ".ext" cannot be written is removed. Failures
// are logged; measurement is not affected.
void registerSegment(const ServerIdentity& identity, const char* serverRoot, int32_t creatorPid,
                     int32_t shmid, int32_t structures, ServerModel model);

// Hands the registration this process image made with registerSegment to `toPid` (the process
// that stays when a daemonizing server's launcher exits): writes the descriptor file named
// after `toPid`, points the registration file at it, deletes the old one. False (nothing
// changed) when nothing was registered here, the pid is the registered one, or the new file
// cannot be written. The descriptor names the process's identity (serverIdentity). Remembers the
// new owner, so a second call moves it again.
bool handOverRegistration(int32_t toPid);

// The process the registration file names now (havrix.<pid>) when it names the segment this
// process image registered; 0 otherwise (nothing registered here, no file, another segment).
int32_t registrationHolder();

// A hand-over along a daemonizing start (launcher, middle process, the process that stays):
// under a lock on the agent's config directory, hands the registration to `toPid` only when the
// registration file still names `self` or `creator` (so a launcher and its middle process, exiting
// at the same time, pass it on once and only forward). Answers whether it moved.
bool passRegistration(int32_t self, int32_t creator, int32_t toPid);

// Deletes "<agent dir>/config/havrix.<pid>" only when it names segment `segmentId`, so that a
// reused pid's file of another server is left alone. Answers whether it deleted it.
bool unlinkDescriptorOf(int32_t pid, int32_t segmentId);

}  // namespace vostrel
