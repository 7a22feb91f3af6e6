// server_family.h -- the server families the agent starts, in one table: the name given to
// --family, the shim built for the family, what the shim is told through WEB_SERVER, and what
// the server root must hold before the server starts. `vostrel run` starts the first three;
// nginx and lighttpd are started by their distribution's units (enable_command.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::agent {

enum class ServerFamily { kApache, kApache2, kNetscape, kNginx, kLighttpd };

// What logs/.vostrel_info carries for the shim's identification.
enum class InfoFile {
  kApacheMpm,         // the MPM's name (prefork or threaded), given or read from COMMAND -V
  kIplanetEndpoints,  // an iPlanet 6 server's endpoints; a Netscape 4 server needs none
  kNone,              // nginx, lighttpd: their shim reads their own configuration
};

struct FamilyTraits {
  ServerFamily family;
  const char* name;         // --family (for the families `vostrel run` starts)
  const char* helpName;     // in the option's help
  const char* shimLibrary;  // the shim library file built for the family
  const char* webServer;    // WEB_SERVER, unless --ibm
  bool takesIbm;            // --ibm (WEB_SERVER=ibm_apache) goes with it
  bool needsMpm;            // the MPM must be known: --mpm, or found by COMMAND -V
  InfoFile infoFile;
};

// Every family `vostrel run` starts, in the order the help and the messages name them.
std::span<const FamilyTraits> serverFamilies();

// Any family's traits.
const FamilyTraits& traitsOf(ServerFamily family);

// The family given to --family; null for any other name.
const FamilyTraits* familyNamed(std::string_view name);

// The --family names, for the option's check.
std::vector<std::string> familyNames();

// "apache, apache2 or netscape" (`help`: "apache (1.3), apache2 or netscape"); `ibmOnly` keeps
// the families that take --ibm.
std::string familyList(bool help = false, bool ibmOnly = false);

}  // namespace vostrel::agent
