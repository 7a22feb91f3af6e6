// site_match_test.cc -- host and URL matching; built against both the shim's
// and the module's copy (kModule tells which one runs).
#include "common/counting/site_match.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "common/base/variant.h"
#include "common/counting/match_index.h"
#include "tests/common/config_builder.h"
#include "tests/common/guarded_buffer.h"
#include "tests/support/case_name.h"

namespace vostrel {
namespace {

// Checks two ways of answering the same matching question against each other: the direct functions
// that compare names and patterns one by one, and the index that buildMatchIndex makes from a
// configuration block. Tables of host and URL cases drive the parameterised tests, while two
// fixtures hold a small configuration for first-match, ordering and bad-count checks. A test fills
// the configuration first, builds the index from it, then asks both and expects the same site
// number or category list. Since an index reflects the block it was built from, it is rebuilt
// after the configuration is changed.
struct HostCase {
  const char* host;
  const char* site;
  // Expected doesHostSiteMatch result when kModule is false: 1 for a match, 0 for none.
  int shim;
  int module;
};

class HostSiteMatch : public ::testing::TestWithParam<HostCase> {};

// Runs one row through doesHostSiteMatch, then puts the same name into a one-site configuration
// and asks the index, so a row fails if either disagrees with the table.
TEST_P(HostSiteMatch, MatchesAsTheDeliverableDoes) {
  const HostCase& c = GetParam();
  char site[kNameSize];
  testing::setName(site, c.site);
  const std::string host = c.host;
  // The host is not terminated: it ends at the guard page.
  testing::GuardedBuffer buffer(host.size() + 1);
  // The buffer is asked for one byte more than the host so that the row with an empty Host still
  // requests a non-zero size.
  const char* placed = buffer.place(host.data(), host.size());
  // The rows hold both answers because the rules differ: Host "alpha:443" against site "alpha" is
  // 0 for the shim and 1 for the module.
  const int expected = kModule ? c.module : c.shim;
  EXPECT_EQ(doesHostSiteMatch(placed, site, static_cast<int>(host.size())), expected)
      << c.host << " vs " << c.site;
  // The index of a block whose one site has that name agrees (an empty Host is never matched).
  if (host.empty()) return;
  auto config = testing::emptyConfig();
  testing::addSite(*config, c.site);
  auto index = std::make_unique<MatchIndex>();
  buildMatchIndex(*config, *index);
  // The index answers with a site number instead of a flag, so a match on the single site is 0 and
  // no match is -1.
  EXPECT_EQ(indexedWebSite(*index, placed, static_cast<int>(host.size())), expected == 1 ? 0 : -1)
      << c.host << " vs " << c.site << " through the index";
}

// The last two columns differ only where one side carries port 443 and the other has no port. The
// pair of empty strings matches in the direct comparison and leaves the test before the index is
// asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostSiteMatch,
    ::testing::Values(
        HostCase{"alpha", "alpha", 1, 1}, HostCase{"alpha", "ALPHA", 1, 1},
        HostCase{"AlPhA:80", "alpha", 1, 1}, HostCase{"alpha", "alpha:80", 1, 1},
        HostCase{"alpha", "alpha:443", 0, 1}, HostCase{"alpha:80", "alpha", 1, 1},
        HostCase{"alpha:8080", "alpha", 0, 0}, HostCase{"alpha:443", "alpha", 0, 1},
        HostCase{"alpha:8080", "alpha:80", 0, 0}, HostCase{"alpha:8080", "alpha:8080", 1, 1},
        HostCase{"alphabet", "alpha", 0, 0}, HostCase{"alpha", "alphabet", 0, 0},
        HostCase{"alpha:80", "alphabet", 0, 0}, HostCase{"beta:80", "alpha:80", 0, 0},
        HostCase{"alpha", "alpha:8080", 0, 0}, HostCase{"alpha", "", 0, 0}, HostCase{"", "", 1, 1},
        // Ports are whole numbers, never leading parts of one another.
        HostCase{"alpha:80", "alpha:8080", 0, 0}, HostCase{"alpha:8", "alpha", 0, 0},
        HostCase{"www.alpha.test:8", "www.alpha.test", 0, 0},
        HostCase{"alpha.test:80", "alpha.test:8080", 0, 0}, HostCase{"alpha:4", "alpha", 0, 0},
        HostCase{"alpha:44", "alpha", 0, 0}, HostCase{"alpha:8", "alpha:80", 0, 0},
        HostCase{"alpha:080", "alpha", 1, 1}, HostCase{"alpha:0443", "alpha", 0, 1},
        HostCase{"alpha:0080", "alpha:80", 1, 1}, HostCase{"alpha:80x", "alpha", 0, 0},
        HostCase{"alpha:+80", "alpha", 0, 0}, HostCase{"alpha:80:80", "alpha", 0, 0},
        // 65536 + 80 and 2^32 + 80: a number that overflows is no port.
        HostCase{"alpha:65616", "alpha", 0, 0}, HostCase{"alpha:4294967376", "alpha", 0, 0},
        HostCase{"alpha:65535", "alpha:65535", 1, 1},
        // An empty port is the default one.
        HostCase{"alpha:", "alpha", 1, 1}, HostCase{"alpha:", "alpha:80", 1, 1},
        HostCase{"alpha:", "alpha:8080", 0, 0},
        // One trailing dot names the same host, on either side.
        HostCase{"www.alpha.test.", "www.alpha.test", 1, 1},
        HostCase{"WWW.Alpha.Test.", "www.alpha.test:80", 1, 1},
        HostCase{"www.alpha.test.:80", "www.alpha.test", 1, 1},
        HostCase{"alpha.:8080", "alpha:8080", 1, 1}, HostCase{"alpha.", "alpha:8080", 0, 0},
        HostCase{"alpha", "alpha.", 1, 1}, HostCase{"alpha.:443", "alpha.", 0, 1},
        HostCase{"alpha..", "alpha", 0, 0}, HostCase{"alpha.", "alphab", 0, 0},
        HostCase{".", "alpha", 0, 0}, HostCase{":80", "alpha", 0, 0},
        // IPv6 literals keep their colons.
        HostCase{"[::1]", "[::1]:80", 1, 1}, HostCase{"[::1]:80", "[::1]", 1, 1},
        HostCase{"[::1]:8", "[::1]", 0, 0}, HostCase{"[::1]:8080", "[::1]:8080", 1, 1},
        HostCase{"[::1]:80", "[::2]", 0, 0}, HostCase{"[::1]x", "[::1]", 0, 0},
        HostCase{"[::1", "[::1:80", 0, 0}),
    [](const ::testing::TestParamInfo<HostCase>& info) {
      using vostrel::testing::spelledName;
      // Test names must be unique within the suite, so both the host and the site go into the
      // name; many rows share one of the two.
      return spelledName(info.param.host) + "_on_" + spelledName(info.param.site);
    });

// On an SSL endpoint a Host's port 443 also matches a name without a port (the module's
// rule for every request); nothing else changes. plain / secure: the shim's answers.
struct SecureCase {
  const char* host;
  const char* site;
  // Expected result in the shim's build when the secure argument is false.
  int plain;
  // Expected result when the secure argument is true, and in the module's build for both values of
  // it.
  int secure;
};

class SecureHostSiteMatch : public ::testing::TestWithParam<SecureCase> {};

// Puts one row to three implementations, the direct comparison, the index and the walk over the
// configuration, once without and once with the secure flag. For "alpha:443" on "alpha" the shim
// must go from 0 to 1, so the site number goes from -1 to 0.
TEST_P(SecureHostSiteMatch, Port443IsADefaultOnAnSslEndpoint) {
  const SecureCase& c = GetParam();
  char site[kNameSize];
  testing::setName(site, c.site);
  const std::string host = c.host;
  auto config = testing::emptyConfig();
  testing::addSite(*config, c.site);
  auto index = std::make_unique<MatchIndex>();
  buildMatchIndex(*config, *index);
  // The configuration and the index are built once, before this loop: the flag is an argument of
  // the lookup and not part of the index.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    // The module takes 443 for a default port on every request.
    const int expected = kModule || secure ? c.secure : c.plain;
    const int length = static_cast<int>(host.size());
    EXPECT_EQ(doesHostSiteMatch(host.data(), site, length, secure), expected)
        << c.host << " vs " << c.site;
    EXPECT_EQ(indexedWebSite(*index, host.data(), length, secure), expected == 1 ? 0 : -1)
        << c.host << " vs " << c.site << " through the index";
    // A zeroed request already has siteIndex 0, which is also the answer for a match, so it is the
    // rows without a match that show the walk writing the field.
    RequestInfo request{};
    walkMatchWebSite(*config, request, host.data(), length, secure);
    EXPECT_EQ(request.siteIndex, expected == 1 ? 0 : -1) << "by the walk";
  }
}

// Port 443 stands in for a missing port and never for another written one: "alpha:443" on
// "alpha:80" stays 0 even when secure. The number must be complete, so 44 and 4433 do not count as
// 443.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureHostSiteMatch,
    ::testing::Values(
        SecureCase{"alpha:443", "alpha", 0, 1}, SecureCase{"ALPHA:0443", "alpha", 0, 1},
        SecureCase{"alpha.:443", "alpha.", 0, 1}, SecureCase{"[::1]:443", "[::1]", 0, 1},
        SecureCase{"alpha:443", "alpha:443", 1, 1}, SecureCase{"alpha:443", "alpha:80", 0, 0},
        SecureCase{"alpha:443", "alpha:8443", 0, 0}, SecureCase{"alpha:4433", "alpha", 0, 0},
        SecureCase{"alpha:44", "alpha", 0, 0}, SecureCase{"alpha:443", "beta", 0, 0},
        SecureCase{"alpha", "alpha", 1, 1}, SecureCase{"alpha:80", "alpha", 1, 1}),
    [](const ::testing::TestParamInfo<SecureCase>& info) {
      std::string name = std::string(info.param.host) + "_vs_" + info.param.site;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      // Replacing punctuation with underscores could make two rows look alike, so the row number
      // keeps names unique: the fifth row becomes "alpha_443_vs_alpha_443_4".
      return name + "_" + std::to_string(info.index);
    });

// The name fills all kNameSize bytes, so the comparison has to stop at the field's size; one byte
// further lies the guard page.
TEST(HostSiteMatchLimits, SiteIsReadOnlyWithinItsField) {
  // A site field without a terminator, ending at the guard page.
  testing::GuardedBuffer buffer(kNameSize);
  std::string name(kNameSize, 'a');
  const char* site = buffer.place(name.data(), name.size());
  EXPECT_EQ(doesHostSiteMatch(name.data(), site, kNameSize), 1);
  std::string longer(kNameSize + 10, 'a');
  // The first kNameSize characters agree, but ten are left over in the host, so an equal prefix
  // must not be enough.
  EXPECT_EQ(doesHostSiteMatch(longer.data(), site, static_cast<int>(longer.size())), 0);
  // The reverse case: the host ends after one character while the site's name goes on. The next
  // line repeats it with a port after the short name.
  EXPECT_EQ(doesHostSiteMatch("a", site, 1), 0);
  EXPECT_EQ(doesHostSiteMatch("a:80", site, 4), 0);
}

#if VOSTREL_MODULE
// The module's copy checks for missing strings; the shim's callers never pass one.
TEST(HostSiteMatchLimits, ModuleRefusesMissingStrings) {
  char site[kNameSize] = "alpha";
  // The length of 5 is positive, so the missing pointer itself has to be what leads to 0.
  EXPECT_EQ(doesHostSiteMatch(nullptr, site, 5), 0);
  EXPECT_EQ(doesHostSiteMatch("alpha", nullptr, 5), 0);
  SectionInfo section{};
  // A section without pieces matches a real URL, as NoPiecesMatchesEverything shows, so the 0 here
  // comes from the absent URL and its zero length, not from the section.
  EXPECT_EQ(matchSection(nullptr, 0, section), 0);
}
#endif

// Holds three sites whose names overlap on purpose: "two-alias" is both an alias of site 0 and the
// name of site 1, and site 2 has a port in its name but none in its alias.
class WebSiteMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::addSite(*config, "www.one", {"one", "shared:8080", "two-alias"});
    testing::addSite(*config, "two-alias");
    testing::addSite(*config, "www.three:8080", {"three"});
  }
  // The walk's answer, after checking that the index of the same block gives it too.
  int siteFor(const std::string& host) {
    RequestInfo request{};
    // 77 is neither a configured site nor the no-match answer, so a lookup that forgot to write
    // siteIndex would show up.
    request.siteIndex = 77;
    getMatchWebSite(*config, request, host.data(), static_cast<int>(host.size()));
    auto index = std::make_unique<MatchIndex>();
    buildMatchIndex(*config, *index);
    // An empty host is not put to the index; -1 is taken as its answer, which the walk must then
    // give as well.
    const int indexed =
        host.empty() ? -1 : indexedWebSite(*index, host.data(), static_cast<int>(host.size()));
    EXPECT_EQ(indexed, request.siteIndex) << host << " through the index";
    return request.siteIndex;
  }
  std::unique_ptr<ConfigInfo> config = testing::emptyConfig();
};

TEST_F(WebSiteMatch, FirstMatchWins) {
  EXPECT_EQ(siteFor("www.one"), 0);
  EXPECT_EQ(siteFor("one:80"), 0);
  EXPECT_EQ(siteFor("shared:8080"), 0);
  EXPECT_EQ(siteFor("shared:80"), -1) << "80 is not the alias's 8080";
  // Alias 2 of site 0 before the name of site 1.
  EXPECT_EQ(siteFor("two-alias"), 0);
  // A port is a whole number: 80 is not the site's 8080.
  EXPECT_EQ(siteFor("www.three:80"), -1);
  EXPECT_EQ(siteFor("www.three:8080"), 2);
  EXPECT_EQ(siteFor("www.three.:8080"), 2);
  // The trailing dot is dropped and port 80 equals a missing port, so this reaches site 2 through
  // its alias "three", although the site's own name demands 8080.
  EXPECT_EQ(siteFor("three.:80"), 2);
  EXPECT_EQ(siteFor("THREE"), 2);
  EXPECT_EQ(siteFor("nowhere"), -1);
}

// Tries a missing pointer with a positive length, then a good pointer with length 0. Both requests
// start with siteIndex 0, a valid site, so the -1 must have been written by the call.
TEST_F(WebSiteMatch, NoHostOrEmptyHostMatchesNothing) {
  RequestInfo request{};
  getMatchWebSite(*config, request, nullptr, 5);
  EXPECT_EQ(request.siteIndex, -1);
  request.siteIndex = 0;
  getMatchWebSite(*config, request, "www.one", 0);
  EXPECT_EQ(request.siteIndex, -1);
}

TEST_F(WebSiteMatch, NoSitesMatchNothing) {
  // The names set up by the fixture stay in the block; the count alone must hide them.
  config->numSites = 0;
  EXPECT_EQ(siteFor("www.one"), -1);
}

// Both the walk and the index builder read these counts, and siteFor exercises both, so each has
// to limit them before using them as loop bounds.
TEST_F(WebSiteMatch, CountsBeyondTheArraysAreClamped) {
  config->numSites = 1000;
  config->numSiteAliases[0] = 1 << 30;
  // Slot 9 is written directly, beyond the three added sites, so it is found only if the oversized
  // count still covers it after clamping.
  testing::setName(config->siteNames[9], "last");
  EXPECT_EQ(siteFor("last"), 9);
  EXPECT_EQ(siteFor("absent"), -1);
  // A negative count must act like zero, even though the site names are still in place.
  config->numSites = -4;
  EXPECT_EQ(siteFor("www.one"), -1);
}

struct SectionCase {
  const char* pattern;
  const char* url;
  int expected;
};

class SectionMatch : public ::testing::TestWithParam<SectionCase> {};

// Tests a pattern directly as a section and then as the only category of a site. With one
// category, numCategories can be 0 or 1, so the same expected value serves for both.
TEST_P(SectionMatch, FollowsTheFirstOccurrences) {
  const SectionCase& c = GetParam();
  SectionInfo section;
  testing::setPattern(section, c.pattern);
  const std::string url = c.url;
  testing::GuardedBuffer buffer(url.size() + 1);
  const char* placed = buffer.place(url.data(), url.size());
  EXPECT_EQ(matchSection(placed, static_cast<int>(url.size()), section), c.expected)
      << c.pattern << " on " << c.url;
  // The same pattern as the one category of a site, through the index.
  auto config = testing::emptyConfig();
  testing::addSite(*config, "one");
  testing::addCategory(*config, 0, {c.pattern});
  auto index = std::make_unique<MatchIndex>();
  buildMatchIndex(*config, *index);
  // Zeroing the request also selects site 0, the site that was just given the category.
  RequestInfo request{};
  indexedCategories(*index, *config, placed, request, static_cast<int>(url.size()));
  EXPECT_EQ(request.numCategories, c.expected)
      << c.pattern << " on " << c.url << " through the index";
}

// Each piece is taken at its first occurrence, without trying later ones. "*.gif" on the
// 12-character "/a.gif/b.gif" finds ".gif" at offset 2, but an ending piece would have to start at
// 8, so the answer is 0. A star may cover slashes, as in "/a/x/y.jsp", or nothing at all, as with
// "/a*" on "/a".
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionMatch,
    ::testing::Values(
        SectionCase{"/img/*", "/img/a.gif", 1}, SectionCase{"/img/*", "/x/img/a.gif", 0},
        SectionCase{"*.gif", "/a/b.gif", 1}, SectionCase{"*.gif", "/a/b.gif?x=1", 0},
        SectionCase{"*.gif", "/a.gif/b.gif", 0}, SectionCase{"/a/*.jsp", "/a/x/y.jsp", 1},
        SectionCase{"/a/*.jsp", "/a/x.jsp?q", 0}, SectionCase{"/a/*.jsp", "/b/x.jsp", 0},
        SectionCase{"/index.html", "/index.html", 1},
        SectionCase{"/index.html", "/index.html?x", 0},
        SectionCase{"/index.html", "/INDEX.html", 0}, SectionCase{"*/cgi/*", "/x/cgi/y", 1},
        SectionCase{"*/cgi/*", "/x/cg/y", 0}, SectionCase{"*a*b*c*", "xaybzc", 1},
        SectionCase{"*a*b*c*", "xcybza", 0}, SectionCase{"*", "/anything", 1},
        SectionCase{"/a*", "/a", 1}),
    [](const ::testing::TestParamInfo<SectionCase>& info) {
      using vostrel::testing::spelledName;
      return spelledName(info.param.pattern) + "_on_" + spelledName(info.param.url);
    });

TEST(SectionMatchLimits, NoPiecesMatchesEverything) {
  SectionInfo section{};
  EXPECT_EQ(matchSection("/x", 2, section), 1);
}

TEST(SectionMatchLimits, ConfiguredLengthsDriveCursorAndEndTest) {
  SectionInfo section;
  testing::setPattern(section, "*.gif");
  // A stated length of 2 for ".gif": the end test wants the piece to start 2
  // before the end, which ".gif" never does at the end of a URL.
  section.pieceLengths[0] = 2;
  // ".gif" is found at offset 2 of this 6-character URL, while the stated length puts the required
  // start at 6 - 2 = 4, so the match fails.
  EXPECT_EQ(matchSection("/a.gif", 6, section), 0);
  // An absurd length is clamped; the cursor stays inside the URL.
  testing::setPattern(section, "/a*b*");
  // With the true length of 2 the cursor would stand on the "b" at offset 2 and the pattern would
  // match. The oversized length moves it past that "b", so 0 is expected here.
  section.pieceLengths[0] = 1 << 30;
  testing::GuardedBuffer buffer(8);
  const char* url = buffer.place("/ab", 3);
  EXPECT_EQ(matchSection(url, 3, section), 0);
  section.numPieces = 99;  // clamped to 6; pieces 2..5 are empty and match anywhere
  // Still 0 despite the extra empty pieces, because piece 1, the "b", already fails.
  EXPECT_EQ(matchSection(url, 3, section), 0);
}

// All pieces are filled with "z" and no terminator, so reading on past the piece would find more
// of them. The URL holds exactly 47, so a match shows that no more than 47 were compared.
TEST(SectionMatchLimits, PieceWithoutTerminatorIsReadWithinItsField) {
  SectionInfo section{};
  section.numPieces = 1;
  // Both wildcards are set so that the piece may start after the slash and need not touch either
  // end.
  section.leadingWildcard = 1;
  section.trailingWildcard = 1;
  std::memset(section.pieces, 'z', sizeof section.pieces);
  section.pieceLengths[0] = 47;
  const std::string url = "/" + std::string(47, 'z');
  EXPECT_EQ(matchSection(url.data(), static_cast<int>(url.size()), section), 1);
  EXPECT_EQ(matchSection("/zz", 3, section), 0);
}

class CategoryMatch : public ::testing::Test {
 protected:
  // Category 0 has two alternative sections, category 1 fits none of the test URLs, category 2
  // overlaps with category 0 on "/shop/", and category 3 has no sections. A section without pieces
  // matches everything, but a category without sections matches nothing.
  void SetUp() override {
    testing::addSite(*config, "www.one");
    testing::addCategory(*config, 0, {"*.jsp", "/shop/*"});
    testing::addCategory(*config, 0, {"/never/*"});
    testing::addCategory(*config, 0, {"/shop/*.gif", "/a*"});
    testing::addCategory(*config, 0, {});
  }
  RequestInfo match(const std::string& url, int site = 0) {
    RequestInfo request{};
    request.siteIndex = site;
    // A stale count of 9 must be replaced by the call, also when there is no match.
    request.numCategories = 9;
    matchCategory(*config, url.data(), request, static_cast<int>(url.size()));
    // The index of the same block must list the same categories.
    auto index = std::make_unique<MatchIndex>();
    buildMatchIndex(*config, *index);
    RequestInfo indexed{};
    indexed.siteIndex = site;
    indexedCategories(*index, *config, url.data(), indexed, static_cast<int>(url.size()));
    // Comparing whole lists checks the order and the absence of duplicates as well as the count.
    EXPECT_EQ(std::vector<int>(indexed.categories, indexed.categories + indexed.numCategories),
              std::vector<int>(request.categories, request.categories + request.numCategories))
        << url << " through the index";
    return request;
  }
  std::unique_ptr<ConfigInfo> config = testing::emptyConfig();
};

TEST_F(CategoryMatch, ListsMatchingCategoriesInOrder) {
  RequestInfo request = match("/shop/x.gif");
  ASSERT_EQ(request.numCategories, 2);
  EXPECT_EQ(request.categories[0], 0);
  EXPECT_EQ(request.categories[1], 2);
  request = match("/q.jsp");
  ASSERT_EQ(request.numCategories, 1);
  EXPECT_EQ(request.categories[0], 0);
  EXPECT_EQ(match("/other").numCategories, 0);
}

TEST_F(CategoryMatch, NothingWithoutSiteOrUrl) {
  // -1 is what the site lookup leaves when no site matched, so such a request can be passed on
  // directly and gets an empty list.
  EXPECT_EQ(match("/q.jsp", -1).numCategories, 0);
  EXPECT_EQ(match("/q.jsp", 1).numCategories, 0) << "site 1 is not configured";
  EXPECT_EQ(match("").numCategories, 0);
  RequestInfo request{};
  request.numCategories = 3;
  matchCategory(*config, nullptr, request, 4);
  EXPECT_EQ(request.numCategories, 0);
}

TEST_F(CategoryMatch, UrlIsTakenAtItsLength) {
  const std::string url = "/q.jsp?x=1";
  RequestInfo request{};
  // At length 6 the URL ends in ".jsp" and "*.jsp" matches; at the full length of 10 it would end
  // in the query and fail.
  matchCategory(*config, url.data(), request, 6);
  ASSERT_EQ(request.numCategories, 1) << "only \"/q.jsp\" is the URL";
  EXPECT_EQ(url, "/q.jsp?x=1") << "the caller's bytes are unchanged";
}

TEST_F(CategoryMatch, HostileCountsStayInsideTheRecords) {
  config->numSiteCategories[0] = 500;
  config->siteCategories[0][1].numSections = -3;
  for (int c = 4; c < kMaxCategories; ++c)
    testing::setPattern(config->siteCategories[0][c].sections[0], "*");
  for (int c = 4; c < kMaxCategories; ++c) config->siteCategories[0][c].numSections = 1 << 20;
  RequestInfo request = match("/shop/x.gif");
  // Category 1 drops out through its negative section count and category 3 through having no
  // sections. Categories 0, 2 and those from 4 up match, which makes two fewer than
  // kMaxCategories.
  ASSERT_EQ(request.numCategories, kMaxCategories - 2);
  for (int i = 1; i < request.numCategories; ++i) {
    // Strictly rising numbers mean that a category is listed once, however many of its sections
    // match.
    EXPECT_LT(request.categories[i - 1], request.categories[i]);
  }
  EXPECT_EQ(request.categories[request.numCategories - 1], kMaxCategories - 1);
}

}  // namespace
}  // namespace vostrel
