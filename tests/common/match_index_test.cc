// match_index_test.cc -- the per-process match index against the walk over the
// block it was built from; built against both the shim's and the module's copy.
#include "common/counting/match_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/config_copy.h"
#include "common/counting/site_match.h"
#include "tests/common/config_builder.h"
#include "tests/common/guarded_buffer.h"

namespace vostrel {
namespace {

std::unique_ptr<MatchIndex> indexOf(const ConfigInfo& config) {
  auto index = std::make_unique<MatchIndex>();
  buildMatchIndex(config, *index);
  return index;
}

// The walk over the block supplies the expected answer; the index has to reproduce it, whatever it
// is, including its choice among several matching sites.
int walkSite(const ConfigInfo& config, const std::string& host) {
  RequestInfo request{};
  walkMatchWebSite(config, request, host.data(), static_cast<int>(host.size()));
  return request.siteIndex;
}

// Only the first numCategories elements are copied, so leftovers behind them cannot make two equal
// results differ.
std::vector<int> categoriesOf(const RequestInfo& request) {
  return {request.categories, request.categories + request.numCategories};
}

// Names and Host values made of the parts the rules treat apart: case, one or
// two trailing dots, ports written in every way, bracketed literals.
class HostMaker {
 public:
  explicit HostMaker(std::mt19937& random) : random_(random) {}

  std::string name() {
    static const char* const labels[] = {"a",   "alpha", "ALPHA", "Alpha", "beta", "b.a",
                                         "x.y", "[::1]", "[::1",  "[::2]", ".",    ""};
    // Repeated empty strings act as weights: three of five names get no trailing dot, and three of
    // eighteen get no port text.
    static const char* const dots[] = {"", "", "", ".", ".."};
    // The odd ports probe the number parsing: leading zeros, a sign, a second colon, 65535 and
    // 65536 on either side of the 16-bit limit, and 4294967376, which is 2^32 + 80 and would turn
    // into 80 if 32-bit arithmetic wrapped.
    static const char* const ports[] = {"",     "",       "",   ":",      ":80",  ":080",
                                        ":443", ":0443",  ":8", ":8080",  ":x",   ":65536",
                                        "x",    ":80:80", ":0", ":65535", ":+80", ":4294967376"};
    // The result can be empty when all three parts are. That is useful as a stored name, but the
    // comparison below skips it as a Host.
    return std::string(pick(labels)) + pick(dots) + pick(ports);
  }

  // A name as a client might send it: its case changed, a port spelled out.
  std::string hostFor(const std::string& name) {
    std::string host = name;
    for (char& c : host) {
      // toupper is undefined for negative values other than EOF, so the char goes through unsigned
      // char first. About one character in three is changed.
      if (random_() % 3 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Three of the six draws leave the port as it was. The others append one even if the name
    // already has a port, which gives hosts such as "alpha:80:443".
    switch (random_() % 6) {
      case 0:
        return host + ":80";
      case 1:
        return host + ":443";
      case 2:
        return host + ":" + std::string(150, '0') + "80";  // a long Host with a short name
      default:
        return host;
    }
  }

  template <size_t N>
  const char* pick(const char* const (&from)[N]) {
    return from[random_() % N];
  }

 private:
  // A reference, so names and counts come from one sequence and the seed alone determines the run.
  // The generator must outlive the maker.
  std::mt19937& random_;
};

// Up to all sites and aliases, counts sometimes beyond the arrays, names
// sometimes filling their field without a terminator.
void randomSites(std::mt19937& random, HostMaker& maker, ConfigInfo& config,
                 std::vector<std::string>& names) {
  // Clears the block completely, so no name or count from the previous round survives. The cast to
  // void* tells the compiler that the raw write over a class object is intended.
  std::memset(static_cast<void*>(&config), 0, sizeof config);
  auto fill = [&](char* field) {
    // About one field in 25 is filled to its last byte, so there is no terminator to stop at. The
    // recorded name is lower case even when the field holds capitals, which makes a later match
    // depend on ignoring case.
    if (random() % 25 == 0) {
      std::memset(field, random() % 2 == 0 ? 'a' : 'A', kNameSize);
      names.emplace_back(kNameSize, 'a');
      return;
    }
    const std::string name = maker.name();
    testing::setName(field, name);
    names.push_back(name);
  };
  for (int s = 0; s < kMaxSites; ++s) {
    fill(config.siteNames[s]);
    // Alias slots beyond the count are filled as well. An index that read too many would find
    // names the walk does not, and the comparison would show it.
    for (int a = 0; a < kMaxAliases; ++a) fill(config.siteAliases[s][a]);
    config.numSiteAliases[s] = static_cast<int32_t>(random() % (kMaxAliases + 1));
    // Replaces the valid count with -5 or 2^30 now and then. Both sides must limit it in the same
    // way, without reading outside the array.
    if (random() % 20 == 0) config.numSiteAliases[s] = random() % 2 == 0 ? -5 : 1 << 30;
  }
  config.numSites = static_cast<int32_t>(random() % (kMaxSites + 1));
  // The same for the number of sites. Names of sites beyond the count stay in the list, so some
  // hosts are drawn from names that must not match.
  if (random() % 20 == 0) config.numSites = random() % 2 == 0 ? -1 : 1000;
}

TEST(MatchIndexAgainstWalk, RandomBlocksAndHostsFindTheSameSite) {
  // A fixed seed repeats the same blocks and hosts, so the round printed by a failure can be
  // reached again.
  std::mt19937 random(20261225);
  HostMaker maker(random);
  auto config = testing::emptyConfig();
  int matched = 0;
  int cases = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> names;
    randomSites(random, maker, *config, names);
    const auto index = indexOf(*config);
    for (int i = 0; i < 40; ++i) {
      // Three hosts in four derive from a name in the block, because freshly made names alone
      // would depend on chance for their matches.
      const std::string host =
          random() % 4 == 0 ? maker.name() : maker.hostFor(names[random() % names.size()]);
      if (host.empty()) continue;
      // The Host is not terminated: it ends at the guard page.
      testing::GuardedBuffer buffer(host.size());
      const char* placed = buffer.place(host.data(), host.size());
      const int expected = walkSite(*config, host);
      ASSERT_EQ(indexedWebSite(*index, placed, static_cast<int>(host.size())), expected)
          << "host \"" << host << "\", round " << round;
      matched += expected >= 0 ? 1 : 0;
      ++cases;
    }
  }
  // The generator must reach both answers often, or the comparison shows little.
  EXPECT_GT(matched, cases / 5);
  EXPECT_LT(matched, cases - cases / 5);
}

TEST(MatchIndexAgainstWalk, TrickyHostsTakeTheFirstSiteThatMatches) {
  auto config = testing::emptyConfig();
  testing::addSite(*config, "www.one:8080", {"alpha:443", "[::1]", "odd:x"});
  testing::addSite(*config, "ALPHA.", {"alpha:80", "www.one", "[::1]:8080"});
  testing::addSite(*config, "alpha", {"Alpha:443", "beta:", "[::1", std::string(kNameSize, 'z')});
  const auto index = indexOf(*config);
  struct Case {
    const char* host;
    int shim;
    int module;
  };
  const Case cases[] = {
      {"alpha", 1, 0},  // the module takes site 0's "alpha:443" for a Host without a port
      {"alpha:80", 1, 1},     {"ALPHA:", 1, 0},         {"ALPHA:443", 0, 0},
      {"alpha.:0443", 0, 0},  {"alpha:8080", -1, -1},   {"www.one", 1, 1},
      {"www.one:8080", 0, 0}, {"www.one.:08080", 0, 0}, {"[::1]:80", 0, 0},
      {"[::1]:8080", 1, 1},   {"[::1", 2, 2},           {"odd:x", 0, 0},
      {"ODD:X", 0, 0},        {"odd", -1, -1},          {"beta", 2, 2},
      {"beta:80", 2, 2},      {"beta:443", -1, 2},
  };
  for (const Case& c : cases) {
    const std::string host = c.host;
    // The same source is built for both variants, and the constant picks the column. Walk and
    // index are each held to the written number, so a mistake they share would also be seen.
    const int expected = kModule ? c.module : c.shim;
    EXPECT_EQ(walkSite(*config, host), expected) << host;
    EXPECT_EQ(indexedWebSite(*index, host.data(), static_cast<int>(host.size())), expected) << host;
  }
  const std::string zs(kNameSize, 'Z');
  // The stored name fills its field with no terminator, so its length must come from the field
  // size. A port behind the Host is dropped before comparing, while one more letter makes the name
  // longer than any field and cannot match.
  EXPECT_EQ(indexedWebSite(*index, zs.data(), kNameSize), 2);
  EXPECT_EQ(indexedWebSite(*index, (zs + ":80").data(), kNameSize + 3), 2);
  EXPECT_EQ(indexedWebSite(*index, (zs + "Z").data(), kNameSize + 1), -1);
}

// Patterns over a small alphabet, so that pieces occur, overlap and repeat in
// the URLs; lengths and counts sometimes disagree with the texts.
void randomSection(std::mt19937& random, SectionInfo& section) {
  static const char kAlphabet[] = "/ab.";
  std::memset(static_cast<void*>(&section), 0, sizeof section);
  section.numPieces = static_cast<int32_t>(random() % (kMaxPieces + 1));
  for (int k = 0; k < kMaxPieces; ++k) {
    // Lengths 0 to 4 include empty pieces, which the matchers must also treat alike.
    const int length = static_cast<int>(random() % 5);
    if (random() % 40 == 0) {
      std::memset(section.pieces[k], 'a', kPieceSize);  // no terminator
      section.pieceLengths[k] = kPieceSize;
      continue;
    }
    for (int i = 0; i < length; ++i) section.pieces[k][i] = kAlphabet[random() % 4];
    section.pieceLengths[k] = length;
    // The stated length may now be anything from -5 to 64, regardless of the text. The index has
    // to follow the stated value exactly as the walk does, not correct it.
    if (random() % 12 == 0) section.pieceLengths[k] = static_cast<int32_t>(random() % 70) - 5;
  }
  section.leadingWildcard = static_cast<int32_t>(random() % 2);
  section.trailingWildcard = static_cast<int32_t>(random() % 2);
  // A flag of 7 checks that both sides read an unusual non-zero value in the same way.
  if (random() % 20 == 0) section.leadingWildcard = 7;
  if (random() % 20 == 0) section.numPieces = random() % 2 == 0 ? -2 : 99;
}

// A URL that often fits `section`: its pieces in order with random text around them.
std::string urlAround(std::mt19937& random, const SectionInfo& section) {
  static const char kAlphabet[] = "/ab.";
  // Filler of 0 to 3 characters from the patterns' own alphabet, so it can complete or repeat a
  // piece by accident and create competing positions.
  auto filler = [&] {
    std::string text;
    for (int n = static_cast<int>(random() % 4); n > 0; --n) text += kAlphabet[random() % 4];
    return text;
  };
  std::string url = random() % 2 == 0 ? filler() : "";
  // Some long enough to be compared 16 bytes at once, some beyond the one-scan length.
  if (random() % 3 == 0) {
    for (int n = static_cast<int>(random() % 80); n > 0; --n) url += kAlphabet[random() % 4];
  }
  // The count may be -2 or 99 here, so it is limited before it is used as a loop bound over the
  // array.
  const int pieces = section.numPieces < 0 ? 0 : std::min(section.numPieces, kMaxPieces);
  for (int k = 0; k < pieces; ++k) {
    // The length comes from the text, since the stated one may be wrong. The limit of kPieceSize -
    // 1 keeps the copy inside a piece without a terminator.
    url += std::string(section.pieces[k], strnlen(section.pieces[k], kPieceSize - 1));
    if (random() % 2 == 0) url += filler();
  }
  // A URL is never empty, so the buffer below always has at least one byte and a valid size.
  if (url.empty()) url = "/";
  return url;
}

TEST(MatchIndexAgainstWalk, RandomPatternsAndUrlsFindTheSameCategories) {
  std::mt19937 random(1225);
  auto config = testing::emptyConfig();
  int withCategories = 0;
  int cases = 0;
  for (int round = 0; round < 120; ++round) {
    std::memset(static_cast<void*>(config.get()), 0, sizeof(ConfigInfo));
    config->numSites = 1 + static_cast<int32_t>(random() % kMaxSites);
    for (int s = 0; s < config->numSites; ++s) {
      config->numSiteCategories[s] = static_cast<int32_t>(random() % (kMaxCategories + 1));
      if (random() % 15 == 0) config->numSiteCategories[s] = random() % 2 == 0 ? -1 : 1 << 20;
      // All categories and sections are filled, also those beyond the counts, so that reading too
      // many changes the result.
      for (CategoryInfo& category : config->siteCategories[s]) {
        category.numSections = static_cast<int32_t>(1 + random() % kMaxSections);
        if (random() % 15 == 0) category.numSections = random() % 2 == 0 ? -4 : 1000;
        for (SectionInfo& section : category.sections) randomSection(random, section);
      }
    }
    const auto index = indexOf(*config);
    for (int i = 0; i < 60; ++i) {
      // The draw covers -1 to kMaxSites, one step outside the array at each end. A request with no
      // site or an impossible one must yield the same answer from both matchers.
      const int site = static_cast<int>(random() % (kMaxSites + 2)) - 1;
      const CategoryInfo& some =
          config->siteCategories[site < 0 ? 0 : site % kMaxSites][random() % kMaxCategories];
      const std::string url = urlAround(random, some.sections[random() % kMaxSections]);
      testing::GuardedBuffer buffer(url.size());
      const char* placed = buffer.place(url.data(), url.size());
      RequestInfo walked{};
      walked.siteIndex = site;
      walkMatchCategory(*config, placed, walked, static_cast<int>(url.size()));
      RequestInfo indexed{};
      indexed.siteIndex = site;
      // A stale count of 5 goes in, so the call must reset it before adding its own results.
      indexed.numCategories = 5;
      indexedCategories(*index, *config, placed, indexed, static_cast<int>(url.size()));
      ASSERT_EQ(categoriesOf(indexed), categoriesOf(walked))
          << "url \"" << url << "\", site " << site << ", round " << round;
      withCategories += walked.numCategories > 0 ? 1 : 0;
      ++cases;
    }
  }
  // Like the host test, this needs both outcomes in more than a fifth of the cases, or agreement
  // between the two matchers would prove little.
  EXPECT_GT(withCategories, cases / 5);
  EXPECT_LT(withCategories, cases - cases / 5);
}

TEST(MatchIndexAgainstWalk, SectionsOfTheTableMatchAsMatchSectionSays) {
  struct Case {
    const char* pattern;
    std::string url;
  };
  // With one more letter the URL is 64 bytes. For "*bq*" the "b" sits in the last byte and the "q"
  // would lie behind the end, so the matcher must give up without reading it.
  const std::string x63(63, 'x');
  const Case cases[] = {
      // At the one-scan length: a first character in the URL's last byte, and one past it.
      {"*bq*", x63 + "b"},
      {"*xb", x63 + "b"},
      {"*xb", x63 + "xb"},
      {"*b*", x63 + "b"},
      {"*xxb*", x63 + "b"},
      {"*xxb*", x63 + "xb"},
      {"x*b", x63 + "b"},
      {"/img/*", "/img/a.gif"},
      {"*.gif", "/a.gif/b.gif"},
      {"*.gif", "/a/b.gif"},
      {"/a/*.jsp", "/a/x.jsp?q"},
      {"/a*", "/a"},
      {"*a*a*", "aa"},
      {"*a*a*", "aaa"},
      {"*ab*b", "abb"},
      {"*ab*b", "ab"},
      {"/x*/x", "/x/x"},
      {"/x*/x", "/x"},
      {"*", "/"},
      {"*/cgi/*", "/x/cgi/y"},
      {"/index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    auto config = testing::emptyConfig();
    testing::addSite(*config, "one");
    testing::addCategory(*config, 0, {c.pattern});
    // Stated lengths off by one either way move the cursor and the end test.
    for (int shift = -1; shift <= 1; ++shift) {
      SectionInfo& section = config->siteCategories[0][0].sections[0];
      // The lengths are computed from the text for each shift, so shifts do not add up: "/img/" is
      // stated as 4, then 5, then 6. The index is built after the change because it is derived
      // from these values.
      for (int k = 0; k < section.numPieces; ++k) {
        section.pieceLengths[k] =
            static_cast<int32_t>(strnlen(section.pieces[k], kPieceSize)) + shift;
      }
      const auto index = indexOf(*config);
      const std::string& url = c.url;
      testing::GuardedBuffer buffer(url.size());
      const char* placed = buffer.place(url.data(), url.size());
      RequestInfo request{};
      indexedCategories(*index, *config, placed, request, static_cast<int>(url.size()));
      // The block has one category with one section, so the count is 0 or 1 and can be compared
      // directly with the single-section matcher's result.
      EXPECT_EQ(request.numCategories, matchSection(placed, static_cast<int>(url.size()), section))
          << c.pattern << " on " << c.url << ", lengths shifted by " << shift;
    }
  }
}

// The literal start and end tests and the end pattern's shortcut, around the sixteen bytes they
// read: a URL shorter than them, exactly as long, longer, and beyond the one-scan length; an end
// piece whose first character occurs earlier, with and without an earlier occurrence of it.
TEST(MatchIndexAgainstWalk, LiteralEndsDecideAsTheWalkDoes) {
  struct Case {
    const char* pattern;
    std::string url;
    int matches;
  };
  const std::string x10(10, 'x');
  const std::string x70(70, 'x');
  const Case cases[] = {
      {"*.html", "/index.html", 1},
      {"*.html", "/" + x10 + ".html", 1},  // sixteen bytes
      {"*.html", "/" + x70 + ".html", 1},
      {"*.html", "/a.htm.html", 1},     // '.' earlier, the piece not: the search decides
      {"*.html", "/a.html/b.html", 0},  // an earlier occurrence comes first
      {"*.html", "/" + x70 + ".html.html", 0},
      {"*.html", ".html", 1},
      {"*.html", "html", 0},  // shorter than the piece
      {"*.html", "/index.htm", 0},
      {"/img/*", "/img/", 1},
      {"/img/*", "/img", 0},
      {"/img/*", "/IMG/a.gif", 0},
      {"/img/*", "/img/" + x70, 1},
      {"/abcdefghijklmn/*", "/abcdefghijklmn/x", 1},      // a sixteen-byte start
      {"/abcdefghijklmnop/*", "/abcdefghijklmnop/x", 1},  // longer: the search's
      {"/abcdefghijklmnop/*", "/abcdefghijklmnoq/x", 0},
      {"/a/*.jsp", "/a/x.jsp", 1},
      {"/a/*.jsp", "/b/x.jsp", 0},
      {"/a/*.jsp", "/a/x.jsp?q", 0},
      {"/index.html", "/index.html", 1},
      {"/index.html", "/index.html/", 0},
  };
  for (const Case& c : cases) {
    auto config = testing::emptyConfig();
    testing::addSite(*config, "one");
    testing::addCategory(*config, 0, {"/never/*"});
    testing::addCategory(*config, 0, {"/never*", c.pattern});
    const auto index = indexOf(*config);
    testing::GuardedBuffer buffer(c.url.size());
    const char* placed = buffer.place(c.url.data(), c.url.size());
    const int length = static_cast<int>(c.url.size());
    RequestInfo request{};
    indexedCategories(*index, *config, placed, request, length);
    const std::vector<int> expected = c.matches == 1 ? std::vector<int>{1} : std::vector<int>{};
    EXPECT_EQ(categoriesOf(request), expected) << c.pattern << " on " << c.url;
    EXPECT_EQ(matchSection(placed, length, config->siteCategories[0][1].sections[1]), c.matches)
        << c.pattern << " on " << c.url;
  }
}

TEST(MatchIndexAgainstWalk, AZeroIndexMatchesNothing) {
  // Zero bytes must form a valid empty index, so a lookup that arrives before any build finds
  // nothing and follows no bad position. The category count of 3 below must still be reset to 0.
  auto index = std::make_unique<MatchIndex>();
  std::memset(static_cast<void*>(index.get()), 0, sizeof(MatchIndex));
  EXPECT_EQ(indexedWebSite(*index, "alpha", 5), -1);
  auto config = testing::emptyConfig();
  RequestInfo request{};
  request.numCategories = 3;
  indexedCategories(*index, *config, "/x", request, 2);
  EXPECT_EQ(request.numCategories, 0);
}

// The copy a view pins carries the index of that copy, also while a writer
// publishes others: a host (and a category) that moves from site to site with
// the version is matched by the version the view pinned.
std::unique_ptr<ConfigInfo> versioned(int32_t version) {
  auto config = testing::emptyConfig();
  config->configVersion = version;
  for (int s = 0; s < 3; ++s) {
    // The name sits on site version % 3: versions 1, 2, 3 and 4 put it on sites 1, 2, 0 and 1. A
    // result therefore reveals which version was used for the match.
    testing::addSite(*config, s == version % 3 ? "moving" : "other" + std::to_string(s));
  }
  testing::addCategory(*config, version % 3, {"/moving/*"});
  return config;
}

TEST(MatchIndexPublished, AViewMatchesThroughItsOwnCopysIndex) {
  const auto heap = versioned(1);
  // Only published copies carry an index. A block that merely has the same content yields null, so
  // a lookup on it cannot borrow the index of another copy.
  EXPECT_EQ(publishedMatchIndex(*heap), nullptr);
  // The block passed in is destroyed at the end of this statement, so the views below depend on
  // the published copy alone.
  ASSERT_EQ(setConfigInfo(*versioned(1)), 1);
  // Held to the end of the test. It must keep version 1 and its index usable while version 2 is
  // published and read next to it.
  ConfigView first;
  ASSERT_NE(publishedMatchIndex(*first), nullptr);
  RequestInfo request{};
  getMatchWebSite(*first, request, "MOVING", 6);
  EXPECT_EQ(request.siteIndex, 1);
  matchCategory(*first, "/moving/x", request, 9);
  EXPECT_EQ(request.numCategories, 1);

  ASSERT_EQ(setConfigInfo(*versioned(2)), 1);
  {
    ConfigView second;
    getMatchWebSite(*second, request, "moving:80", 9);
    EXPECT_EQ(request.siteIndex, 2);
    // Points the request back at the site that owned the category in version 1. Using the old
    // index here would still find one category.
    request.siteIndex = 1;
    matchCategory(*second, "/moving/x", request, 9);
    EXPECT_EQ(request.numCategories, 0) << "version 2 has the category on site 2";
  }
  getMatchWebSite(*first, request, "moving", 6);
  EXPECT_EQ(request.siteIndex, 1) << "the pinned copy keeps its own index";
}

TEST(MatchIndexPublished, ARefreshFromTheSharedBlockRebuildsTheIndex) {
  auto shared = versioned(3);
  shmConfig.store(shared.get());
  ASSERT_EQ(checkLatestConfigInfo(), 1);
  RequestInfo request{};
  // The temporary view lives until the call returns, so the copy stays pinned for the whole match.
  getMatchWebSite(*ConfigView(), request, "moving", 6);
  EXPECT_EQ(request.siteIndex, 0);
  // The assignment frees the version 3 block while shmConfig still points to it, so no refresh may
  // run before the next line stores the new address.
  shared = versioned(4);
  shmConfig.store(shared.get());
  ASSERT_EQ(checkLatestConfigInfo(), 1);
  getMatchWebSite(*ConfigView(), request, "moving", 6);
  EXPECT_EQ(request.siteIndex, 1);
  // Cleared before the local block is freed, so code that runs later in this process does not
  // refresh from released memory.
  shmConfig.store(nullptr);
}

// Three versions in turn, so that each block of the ring holds one version,
// then another: an index built late, or left from the block's last copy, shows.
TEST(MatchIndexPublished, ReadersMatchByTheVersionTheyPinnedWhileAWriterRepublishes) {
  std::vector<std::unique_ptr<ConfigInfo>> blocks;
  for (int32_t version = 1; version <= 3; ++version) blocks.push_back(versioned(version));
  // Published before the threads start, so the first view of each reader already finds one of
  // these three versions.
  ASSERT_EQ(setConfigInfo(*blocks[0]), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A new view in each round lets the reader meet new versions. Within the round both
        // matches and the version number come from the same pinned copy.
        ConfigView view;
        RequestInfo request{};
        getMatchWebSite(*view, request, "moving", 6);
        if (request.siteIndex != view->configVersion % 3) ++wrong;
        matchCategory(*view, "/moving/", request, 8);
        // The category belongs to the site just found, so exactly one is expected. The test for a
        // valid site avoids using -1 further, as that miss was already counted above.
        if (request.siteIndex >= 0 && request.numCategories != 1) ++wrong;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) setConfigInfo(*blocks[i % 3]);
  });
  // The readers finish first and only then is the writer stopped, so publishing continues
  // throughout their work. Joining the writer before setting the flag would wait forever.
  for (std::thread& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vostrel
