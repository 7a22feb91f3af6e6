// config_builder.h -- small helpers that fill a configuration block for tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/layout/records.h"

namespace vostrel::testing {

inline std::unique_ptr<ConfigInfo> emptyConfig() {
  auto config = std::make_unique<ConfigInfo>();
  std::memset(config.get(), 0, sizeof(ConfigInfo));
  return config;
}

inline void setName(char* field, const std::string& name) {
  std::memset(field, 0, kNameSize);
  std::memcpy(field, name.data(), name.size() < kNameSize ? name.size() : kNameSize);
}

// Adds a site with its aliases; returns its index.
inline int addSite(ConfigInfo& config, const std::string& name,
                   const std::vector<std::string>& aliases = {}) {
  const int site = config.numSites++;
  setName(config.siteNames[site], name);
  config.numSiteAliases[site] = static_cast<int32_t>(aliases.size());
  for (size_t a = 0; a < aliases.size(); ++a) setName(config.siteAliases[site][a], aliases[a]);
  return site;
}

// Fills a section from a pattern in which '*' is a wildcard.
inline void setPattern(SectionInfo& section, const std::string& pattern) {
  std::memset(&section, 0, sizeof section);
  section.leadingWildcard = !pattern.empty() && pattern.front() == '*';
  section.trailingWildcard = pattern.size() > 1 && pattern.back() == '*';
  if (pattern == "*") section.trailingWildcard = 1;
  size_t at = 0;
  while (at <= pattern.size()) {
    size_t star = pattern.find('*', at);
    if (star == std::string::npos) star = pattern.size();
    if (star > at) {
      const int k = section.numPieces++;
      const std::string piece = pattern.substr(at, star - at);
      std::memcpy(section.pieces[k], piece.data(), piece.size());
      section.pieceLengths[k] = static_cast<int32_t>(piece.size());
    }
    at = star + 1;
  }
}

// Adds a category of the given patterns to a site; returns its index.
inline int addCategory(ConfigInfo& config, int site, const std::vector<std::string>& patterns) {
  const int c = config.numSiteCategories[site]++;
  CategoryInfo& category = config.siteCategories[site][c];
  category.numSections = static_cast<int32_t>(patterns.size());
  for (size_t j = 0; j < patterns.size(); ++j) setPattern(category.sections[j], patterns[j]);
  return c;
}

}  // namespace vostrel::testing
