// server_family.cc -- the table of the families `vostrel run` starts.
#include "agent/identity/server_family.h"

namespace vostrel::agent {
namespace {

constexpr FamilyTraits kFamilies[] = {
    {ServerFamily::kApache, "apache", "apache (1.3)", "libapache_vo_hx.so", "apache",
     /*takesIbm=*/true, /*needsMpm=*/false, InfoFile::kApacheMpm},
    {ServerFamily::kApache2, "apache2", "apache2", "libapache2_vo_hx.so", "apache",
     /*takesIbm=*/true, /*needsMpm=*/true, InfoFile::kApacheMpm},
    {ServerFamily::kNetscape, "netscape", "netscape", "libnes_vo_hx.so", "netscape",
     /*takesIbm=*/false, /*needsMpm=*/false, InfoFile::kIplanetEndpoints},
};

}  // namespace

std::span<const FamilyTraits> serverFamilies() { return kFamilies; }

const FamilyTraits& traitsOf(ServerFamily family) {
  for (const FamilyTraits& traits : kFamilies) {
    if (traits.family == family) return traits;
  }
  return kFamilies[0];  // not reached: every family is in the table
}

const FamilyTraits* familyNamed(std::string_view name) {
  for (const FamilyTraits& traits : kFamilies) {
    if (name == traits.name) return &traits;
  }
  return nullptr;
}

std::vector<std::string> familyNames() {
  std::vector<std::string> names;
  for (const FamilyTraits& traits : kFamilies) names.emplace_back(traits.name);
  return names;
}

std::string familyList(bool help, bool ibmOnly) {
  std::vector<const char*> names;
  for (const FamilyTraits& traits : kFamilies) {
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
