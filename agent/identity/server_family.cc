// server_family.cc -- the table of the families `vostrel run` starts.
#include "agent/identity/server_family.h"

namespace vostrel::agent {
namespace {

// The families `vostrel run` starts come first (serverFamilies()). nginx and lighttpd use the
// Netscape/iPlanet shim, told their own WEB_SERVER.
constexpr FamilyTraits kFamilies[] = {
    {ServerFamily::kApache, "apache", "apache (1.3)", "libapache_vo_hx.so", "apache",
     /*takesIbm=*/true, /*needsMpm=*/false, InfoFile::kApacheMpm},
    {ServerFamily::kApache2, "apache2", "apache2", "libapache2_vo_hx.so", "apache",
     /*takesIbm=*/true, /*needsMpm=*/true, InfoFile::kApacheMpm},
    {ServerFamily::kNetscape, "netscape", "netscape", "libnes_vo_hx.so", "netscape",
     /*takesIbm=*/false, /*needsMpm=*/false, InfoFile::kIplanetEndpoints},
    {ServerFamily::kNginx, "nginx", "nginx", "libnes_vo_hx.so", "nginx", /*takesIbm=*/false,
     /*needsMpm=*/false, InfoFile::kNone},
    {ServerFamily::kLighttpd, "lighttpd", "lighttpd", "libnes_vo_hx.so", "lighttpd",
     /*takesIbm=*/false, /*needsMpm=*/false, InfoFile::kNone},
};
constexpr std::size_t kRunFamilies = 3;

}  // namespace

std::span<const FamilyTraits> serverFamilies() {
  return std::span<const FamilyTraits>(kFamilies).first(kRunFamilies);
}

const FamilyTraits& traitsOf(ServerFamily family) {
  for (const FamilyTraits& traits : kFamilies) {
    if (traits.family == family) return traits;
  }
  return kFamilies[0];  // not reached: every family is in the table
}

const FamilyTraits* familyNamed(std::string_view name) {
  for (const FamilyTraits& traits : serverFamilies()) {
    if (name == traits.name) return &traits;
  }
  return nullptr;
}

std::vector<std::string> familyNames() {
  std::vector<std::string> names;
  for (const FamilyTraits& traits : serverFamilies()) names.emplace_back(traits.name);
  return names;
}

std::string familyList(bool help, bool ibmOnly) {
  std::vector<const char*> names;
  for (const FamilyTraits& traits : serverFamilies()) {
    if (!ibmOnly || traits.takesIbm) names.push_back(help ? traits.helpName : traits.name);
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += names[i];
  }
  return list;
}

}  // namespace vostrel::agent
