// site_match.h -- decides which configured web site and which URL categories a
// request belongs to.
//
// Reads only the configuration block it is given, and only within its fields:
// every count is clamped to its array size and every name or piece is read
// only up to its field's end, so a damaged block cannot make a lookup leave
// the record. A block that is the process's published copy (a pinned
// ConfigView) is matched through the index built with it, any other block by a
// walk over every name and piece; both give the same answers. Thread-safe for
// a block that does not change during the call; no allocation, no lock.
#pragma once

#include "common/counting/config_bounds.h"
#include "common/layout/records.h"

namespace vostrel {

// Sets request.siteIndex to the site whose name or alias matches the Host
// value `host` (`length` bytes, a port suffix allowed), or -1.
//
// A host and a name match when they are the same text, or when their names
// agree without regard to case (one trailing dot on either ignored) and their
// ports agree as numbers: a missing or empty port stands for the default port
// (80; the module also accepts 443). So "alpha.:80" is "alpha", while
// "alpha:8" is not "alpha" and "alpha:80" is not "alpha:8080". A bracketed
// IPv6 literal ("[::1]:8080") keeps its colons in its name. `secure`: the
// request came on an SSL endpoint, where a host's port 443 also matches a
// name without a port (the module's rule for every request).
void getMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length,
                     bool secure = false);

// The two matches above by the walk, whatever the block: the reference the
// index is held to, and the way a block outside the ring is matched.
void walkMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length,
                      bool secure = false);
void walkMatchCategory(const ConfigInfo& config, const char* url, RequestInfo& request, int length);

// 1 when the first `hostLength` bytes of `host` name `site` (a 128-byte field,
// read only within it) by the rules above; else 0.
int doesHostSiteMatch(const char* host, const char* site, int hostLength, bool secure = false);

// Fills request.categories / numCategories with the categories of
// request.siteIndex whose sections match the URL `url` (`length` bytes).
void matchCategory(const ConfigInfo& config, const char* url, RequestInfo& request, int length);

// Both matches with the block's index already found (publishedMatchIndex; null: the walk), so
// that a request looks it up once.
struct MatchIndex;
void getMatchWebSite(const ConfigInfo& config, const MatchIndex* index, RequestInfo& request,
                     const char* host, int length, bool secure);
void matchCategory(const ConfigInfo& config, const MatchIndex* index, const char* url,
                   RequestInfo& request, int length);

// 1 when the URL matches the section's wildcard pattern, else 0.
int matchSection(const char* url, int urlLength, const SectionInfo& section);

}  // namespace vostrel
