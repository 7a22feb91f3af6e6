// server_identity.h -- a measured server's stable name and its real family.
//
// The descriptor file says only APACHE or NETSCAPE and names the server by its pid. `vostrel
// run` knows more (the family, the MPM, the server root, the configuration file): it leaves a
// run record beside the descriptors, config/run.<hash of the root>. The record is tied to a
// descriptor through the root's registration file (logs/.vostrel), whose Shmid= is the
// descriptor's segment, and counts only when the same user wrote both files, or root wrote the
// record (a server started as root whose workers, and descriptor, are another user's). The name is
// the first `servers:` entry of the configuration that matches, else "<family>:<first endpoint>".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/identity/descriptor.h"
#include "agent/identity/server_family.h"

namespace vostrel::agent {

// A `servers:` entry: every matcher given must match.
struct ServerNaming {
  std::string name;
  std::string root;    // the server root (a trailing '/' does not matter)
  std::string config;  // the configuration file given to the server (-f or -c)
  std::string listen;  // an endpoint of the descriptor, "ADDRESS:PORT"
};

struct RunRecord {
  std::string root;                      // ends in '/'
  std::string family;                    // as familyLabel() names it
  std::string config;                    // empty when the command named none
  uid_t owner = static_cast<uid_t>(-1);  // of the file, once read
  std::string stateDir;                  // VOSTREL_STATE_DIR of the run; empty: the root's logs/
};

struct Identity {
  std::string name;
  std::string family;
  std::string root;  // empty without a run record
};

// "apache13", "apache2-<mpm>", "ibm", "netscape", "iplanet6", else the --family name.
std::string familyLabel(const FamilyTraits& traits, bool ibm, const std::string& mpm,
                        bool iplanetEndpoints);

// The configuration file a command names with -f or -c (also -fPATH), or "".
std::string configOfCommand(const std::vector<std::string>& command);

std::string runRecordPath(const std::string& configDir, const std::string& root);
std::string formatRunRecord(const RunRecord& record);
// nullopt unless every line is well formed and Root= and Family= are there.
std::optional<RunRecord> parseRunRecord(const std::string& text);
// Written as a temporary file renamed into place; false with the reason in `why`.
bool writeRunRecord(const std::string& configDir, const RunRecord& record, std::string* why);
// The run record of the descriptor's server, if one is tied to it.
std::optional<RunRecord> findRunRecord(const std::string& configDir, const Descriptor& d);

// The first endpoint with a port, as "ADDRESS:PORT"; "" when there is none.
std::string firstEndpoint(const Descriptor& d);

// The first entry of `namings` that matches; null when none does.
const ServerNaming* matchNaming(const std::vector<ServerNaming>& namings, const Descriptor& d,
                                const RunRecord* run);

// The name and family; without a configured name "<family>:<first endpoint>", or
// "<family>:pid<pid>" for a server without endpoints.
Identity identify(const std::vector<ServerNaming>& namings, const Descriptor& d,
                  const std::optional<RunRecord>& run);

}  // namespace vostrel::agent
