// config_test.cc -- YAML configuration to configuration block: conversion of
// names, aliases, categories and patterns, and every limit with its error.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "agent/config/config_file.h"
#include "agent/config/pattern.h"
#include "tests/support/case_name.h"

namespace vostrel::agent {
namespace {

// `pieces` are the literal texts between the wildcards; `leading` and `trailing` are 1 when the
// pattern begins or ends with '*'.
struct PatternCase {
  const char* pattern;
  std::vector<std::string> pieces;
  int leading;
  int trailing;
};

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, BecomesOneSection) {
  const PatternCase& c = GetParam();
  SectionInfo section;
  // The conversion reports through its return value: an empty string means success, otherwise it
  // is the error text.
  ASSERT_EQ(patternToSection(c.pattern, section), "");
  // Stops here on a wrong count, since the loop below would otherwise compare pieces that were not
  // filled.
  ASSERT_EQ(section.numPieces, static_cast<int>(c.pieces.size()));
  for (std::size_t k = 0; k < c.pieces.size(); ++k) {
    EXPECT_STREQ(section.pieces[k], c.pieces[k].c_str());
    EXPECT_EQ(section.pieceLengths[k], static_cast<int>(c.pieces[k].size()));
  }
  // Slots after the last piece must read as empty, with length 0 and no text, so that nothing
  // stale is published with the section.
  for (int k = static_cast<int>(c.pieces.size()); k < kMaxPieces; ++k) {
    EXPECT_EQ(section.pieceLengths[k], 0);
    EXPECT_EQ(section.pieces[k][0], '\0');
  }
  EXPECT_EQ(section.leadingWildcard, c.leading);
  EXPECT_EQ(section.trailingWildcard, c.trailing);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    ::testing::Values(PatternCase{"/img/*", {"/img/"}, 0, 1}, PatternCase{"*.gif", {".gif"}, 1, 0},
                      PatternCase{"/shop/*/cart*", {"/shop/", "/cart"}, 0, 1},
                      PatternCase{"/index.html", {"/index.html"}, 0, 0}, PatternCase{"*", {}, 1, 1},
                      PatternCase{"**", {}, 1, 1}, PatternCase{"/a/**b", {"/a/", "b"}, 0, 0},
                      PatternCase{"*x*y*", {"x", "y"}, 1, 1},
                      PatternCase{"/a*b*c*d*e*f", {"/a", "b", "c", "d", "e", "f"}, 0, 0}),
    [](const ::testing::TestParamInfo<PatternCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a test name, so the pattern's
      // signs have to be spelled out.
      return vostrel::testing::spelledName(info.param.pattern);
    });

// Shares the name of the parameterised suite, which is possible because that one runs under its
// prefix as Patterns/PatternTest.
TEST(PatternTest, SectionReadsBackAsThePattern) {
  for (const char* pattern : {"/img/*", "*.gif", "/shop/*/cart*", "/x", "*", "*a*"}) {
    SectionInfo section;
    ASSERT_EQ(patternToSection(pattern, section), "");
    // "**" is left out of the list on purpose of the comparison: it yields the same section as
    // "*", so it could not read back as written.
    EXPECT_EQ(sectionToPattern(section), pattern);
  }
}

TEST(PatternTest, RefusesWhatASectionCannotHold) {
  SectionInfo section;
  EXPECT_EQ(patternToSection("", section), "empty pattern");
  EXPECT_EQ(patternToSection("a*b*c*d*e*f*g", section),
            "pattern \"a*b*c*d*e*f*g\" has 7 pieces between its wildcards (at most 6)");
  // One slash and 47 letters make 48 characters, one too many; 47 letters below are accepted. The
  // star is not counted, as the limit applies to the piece and not to the pattern.
  std::string longPiece = "/" + std::string(47, 'p');
  EXPECT_EQ(patternToSection(longPiece + "*", section), "piece \"" + longPiece +
                                                            "\" of pattern \"" + longPiece +
                                                            "*\" has 48 characters (at most 47)");
  EXPECT_EQ(patternToSection(std::string(47, 'p') + "*", section), "");
  // A control character is refused as well; only the refusal is checked, not its wording.
  EXPECT_NE(patternToSection("/a\tb", section), "");
}

// The first site uses aliases, two categories and a pattern with an inner wildcard. The second has
// only a name, with a port, to cover the lists that stay empty.
constexpr const char* kExample = R"(flush_interval: 10          # seconds
sites:
  - name: www.example.com
    aliases: [example.com, www.example.com:8080]
    categories:
      - name: images
        patterns: ["/img/*", "*.gif", "*.png"]
      - name: checkout
        patterns: ["/shop/*/cart*"]
  - name: api.example.com:8443
)";

TEST(ConfigTest, ExampleBecomesTheBlock) {
  AgentConfig config = parseConfig(kExample, "vostrel.yaml");
  ConfigInfo block;
  buildConfigBlock(config, block);
  EXPECT_EQ(block.flushInterval, 10);
  // Building the block leaves the version and the parent pid at 0. Neither comes from the YAML
  // text, and a published block shows version 1 only after `apply`.
  EXPECT_EQ(block.configVersion, 0);
  EXPECT_EQ(block.parentPid, 0);
  // The checks below index by site, so a wrong count ends the test here.
  ASSERT_EQ(block.numSites, 2);
  EXPECT_STREQ(block.siteNames[0], "www.example.com");
  EXPECT_STREQ(block.siteNames[1], "api.example.com:8443");
  EXPECT_EQ(block.numSiteAliases[0], 2);
  EXPECT_STREQ(block.siteAliases[0][0], "example.com");
  EXPECT_STREQ(block.siteAliases[0][1], "www.example.com:8080");
  EXPECT_EQ(block.numSiteAliases[1], 0);
  ASSERT_EQ(block.numSiteCategories[0], 2);
  EXPECT_EQ(block.numSiteCategories[1], 0);
  const CategoryInfo& images = block.siteCategories[0][0];
  // The block keeps the category's name in `reserved`.
  EXPECT_STREQ(images.reserved, "images");
  ASSERT_EQ(images.numSections, 3);
  EXPECT_STREQ(images.sections[0].pieces[0], "/img/");
  EXPECT_EQ(images.sections[0].trailingWildcard, 1);
  EXPECT_STREQ(images.sections[2].pieces[0], ".png");
  EXPECT_EQ(images.sections[2].leadingWildcard, 1);
  const CategoryInfo& checkout = block.siteCategories[0][1];
  EXPECT_STREQ(checkout.reserved, "checkout");
  ASSERT_EQ(checkout.numSections, 1);
  EXPECT_EQ(checkout.sections[0].numPieces, 2);
  EXPECT_STREQ(checkout.sections[0].pieces[1], "/cart");
  // Nothing beyond what is configured is written.
  EXPECT_EQ(block.siteNames[2][0], '\0');
  EXPECT_EQ(block.siteCategories[0][2].numSections, 0);
}

TEST(ConfigTest, BlockReadsBackAsTheConfiguration) {
  AgentConfig config = parseConfig(kExample, "vostrel.yaml");
  ConfigInfo block;
  buildConfigBlock(config, block);
  // The block holds pieces and flags, not pattern texts, so the patterns compared below have been
  // put together again from their sections.
  AgentConfig back = configFromBlock(block);
  ASSERT_EQ(back.sites.size(), 2u);
  EXPECT_EQ(back.sites[0].aliases, config.sites[0].aliases);
  ASSERT_EQ(back.sites[0].categories.size(), 2u);
  EXPECT_EQ(back.sites[0].categories[0].name, "images");
  EXPECT_EQ(back.sites[0].categories[0].patterns, config.sites[0].categories[0].patterns);
}

TEST(ConfigTest, WhereTheAgentIsBelongsToTheFile) {
  // An unknown key would throw a ConfigError, so getting a configuration back shows that both keys
  // are accepted beside `sites`.
  AgentConfig config = parseConfig(
      "listen: \"[::1]:9101\"\nagent_dir: /var/lib/vostrel\nsites:\n  - name: a\n", "f");
  EXPECT_EQ(config.sites.size(), 1u);
}

TEST(ConfigTest, DefaultsAndEmptyFile) {
  EXPECT_EQ(parseConfig("", "f").flushInterval, 60);
  EXPECT_TRUE(parseConfig("", "f").sites.empty());
  // A single value where a list is expected is taken as a list of one.
  AgentConfig single = parseConfig("sites:\n  - name: a\n    aliases: b\n", "f");
  ASSERT_EQ(single.sites.size(), 1u);
  EXPECT_EQ(single.sites[0].aliases, std::vector<std::string>{"b"});
}

// Builds "sites:" with `n` sites, site 0 shaped by `body`.
std::string sites(int n, const std::string& body = "") {
  std::string text = "sites:\n";
  for (int s = 0; s < n; ++s) {
    text += "  - name: site" + std::to_string(s) + ".example\n";
    if (s == 0) text += body;
  }
  return text;
}

// list(3, "a") gives "[a0, a1, a2]", all on one line, so an error about its length points at that
// line. The numbers keep the entries distinct, so no duplicate is reported in place of the limit.
std::string list(int n, const std::string& prefix) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + prefix + std::to_string(i);
  return text + "]";
}

std::string categories(int n) {
  std::string text = "    categories:\n";
  for (int c = 0; c < n; ++c) {
    text += "      - name: c" + std::to_string(c) + "\n        patterns: [\"/" + std::to_string(c) +
            "*\"]\n";
  }
  return text;
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string error;  // the whole message, file and line included
};

class ConfigErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrorTest, NamesFileLineAndLimit) {
  const ErrorCase& c = GetParam();
  try {
    // Must throw. Coming back normally reaches FAIL, and an exception of another type is not
    // caught here, so GoogleTest reports it as a failure.
    parseConfig(c.text, "/etc/vostrel/vostrel.yaml");
    FAIL() << c.what << ": accepted";
  } catch (const ConfigError& e) {
    // The whole text is compared, so a second, unexpected message after the right one fails the
    // case too.
    EXPECT_EQ(std::string(e.what()), c.error) << c.what;
  }
}

// The path handed to parseConfig above with a colon added, ready for the line number; the two must
// stay the same.
const std::string kFile = "/etc/vostrel/vostrel.yaml:";

INSTANTIATE_TEST_SUITE_P(
    Limits, ConfigErrorTest,
    ::testing::Values(
        ErrorCase{"11 sites", sites(11), kFile + "12: too many sites: 11 (at most 10)"},
        ErrorCase{"7 aliases", sites(1, "    aliases: " + list(7, "a") + "\n"),
                  kFile + "3: site \"site0.example\" has 7 aliases (at most 6)"},
        ErrorCase{"16 categories", sites(1, categories(16)),
                  kFile + "34: site \"site0.example\" has 16 categories (at most 15)"},
        ErrorCase{"7 patterns",
                  sites(1, "    categories:\n      - name: many\n        patterns: " +
                               list(7, "/p") + "\n"),
                  kFile + "5: category \"many\" has 7 patterns (at most 6)"},
        ErrorCase{"7 pieces",
                  sites(1,
                        "    categories:\n      - name: c\n        patterns:\n"
                        "          - \"/a*b*c*d*e*f*g\"\n"),
                  kFile + "6: pattern \"/a*b*c*d*e*f*g\" has 7 pieces between its wildcards "
                          "(at most 6)"},
        ErrorCase{"48-character piece",
                  sites(1, "    categories:\n      - name: c\n        patterns: [\"*" +
                               std::string(48, 'x') + "\"]\n"),
                  kFile + "5: piece \"" + std::string(48, 'x') + "\" of pattern \"*" +
                      std::string(48, 'x') + "\" has 48 characters (at most 47)"},
        ErrorCase{"128-character site name", "sites:\n  - name: " + std::string(128, 'h') + "\n",
                  kFile + "2: site name \"" + std::string(128, 'h') +
                      "\" has 128 characters (at most 127)"},
        ErrorCase{
            "128-character alias",
            "sites:\n  - name: a\n    aliases:\n      - " + std::string(128, 'h') + "\n",
            kFile + "4: alias \"" + std::string(128, 'h') + "\" has 128 characters (at most 127)"},
        ErrorCase{"64-character category name",
                  sites(1, "    categories:\n      - name: " + std::string(64, 'n') +
                               "\n        patterns: [\"*\"]\n"),
                  kFile + "4: category name \"" + std::string(64, 'n') +
                      "\" has 64 characters (at most 63)"}),
    vostrel::testing::NameFrom<&ErrorCase::what>());

// Host names are compared without regard to case, so "A.example" and "a.example" clash, and the
// message quotes the later spelling at its line. A flush interval of 0 and one that is no number
// get the same message, as both miss the range. For "broken YAML" the text after the line number
// is the parser's own, and the line is where the input ended. The column given for a tab is its
// position from 1: after two spaces it is 3.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, ConfigErrorTest,
    ::testing::Values(
        ErrorCase{"unknown key", "flush_intervall: 10\n",
                  kFile +
                      "1: unknown key \"flush_intervall\" in the configuration (expected "
                      "flush_interval, sites, servers, legacy_metrics, web_config_file, listen, "
                      "agent_dir, host, server_users)"},
        ErrorCase{"server user unknown", "server_users: [root, no-such-user-here]\n",
                  kFile + "1: server user \"no-such-user-here\": no such user on this host"},
        ErrorCase{"server users a map", "server_users: {a: b}\n",
                  kFile + "1: server_users must be a list"},
        ErrorCase{"host with a space", "host: web 1\n",
                  kFile + "1: host \"web 1\": only letters, digits, '.', '-' and '_' may name a "
                          "host"},
        ErrorCase{"host with a quote", "host: 'a\"b'\n",
                  kFile + "1: host \"a\"b\": only letters, digits, '.', '-' and '_' may name a "
                          "host"},
        ErrorCase{"host empty", "host: ''\n",
                  kFile + "1: host \"\": must have 1 to 253 characters"},
        ErrorCase{"listen without a port", "sites: []\nlisten: 127.0.0.1\n",
                  kFile + "2: listen \"127.0.0.1\": expected ADDRESS:PORT"},
        ErrorCase{"listen without an address", "listen: \":9787\"\n",
                  kFile + "1: listen \":9787\": expected ADDRESS:PORT"},
        ErrorCase{"listen a list", "listen: [a, b]\n", kFile + "1: listen must be a single value"},
        ErrorCase{"relative agent_dir", "agent_dir: var/lib/vostrel\n",
                  kFile + "1: agent_dir \"var/lib/vostrel\": expected an absolute path"},
        ErrorCase{"unknown site key", "sites:\n  - name: a\n    alias: b\n",
                  kFile + "3: unknown key \"alias\" in site (expected name, aliases, categories)"},
        ErrorCase{"flush interval 0", "flush_interval: 0\n",
                  kFile + "1: flush_interval must be a whole number of seconds from 1 to 86400"},
        ErrorCase{"flush interval text", "flush_interval: soon\n",
                  kFile + "1: flush_interval must be a whole number of seconds from 1 to 86400"},
        ErrorCase{"site without name", "sites:\n  - aliases: [a]\n", kFile + "2: site has no name"},
        ErrorCase{"host with a path", "sites:\n  - name: a/b\n",
                  kFile + "2: site name \"a/b\" is not a host name (optionally with :port)"},
        ErrorCase{"bad port", "sites:\n  - name: a:99999\n",
                  kFile + "2: site name \"a:99999\" is not a host name (optionally with :port)"},
        ErrorCase{"same host twice", "sites:\n  - name: A.example\n  - name: a.example\n",
                  kFile + "3: host name \"a.example\" is used by two sites"},
        ErrorCase{"alias repeats a name", "sites:\n  - name: a\n  - name: b\n    aliases: [A]\n",
                  kFile + "4: host name \"A\" is used twice"},
        ErrorCase{"category twice",
                  sites(1,
                        "    categories:\n      - {name: c, patterns: [\"*\"]}\n"
                        "      - {name: c, patterns: [\"/x\"]}\n"),
                  kFile + "5: category \"c\" appears twice in site \"site0.example\""},
        ErrorCase{"category without patterns", sites(1, "    categories:\n      - name: c\n"),
                  kFile + "4: category \"c\" has no patterns"},
        ErrorCase{"empty pattern",
                  sites(1, "    categories:\n      - {name: c, patterns: [\"\"]}\n"),
                  kFile + "4: empty pattern"},
        ErrorCase{"sites not a list", "sites: {name: a}\n", kFile + "1: sites must be a list"},
        ErrorCase{"broken YAML", "sites:\n  - name: [a\n",
                  kFile + "3: end of sequence flow not found"},
        ErrorCase{"server without name", "servers:\n  - root: /srv/a\n",
                  kFile + "2: server has no name"},
        ErrorCase{"server without matcher", "servers:\n  - name: web1\n",
                  kFile + "2: server \"web1\" needs root, config or listen to match"},
        ErrorCase{"server name with a space", "servers:\n  - {name: \"web 1\", root: /srv/a}\n",
                  kFile + "2: server name \"web 1\" must have 1 to 128 characters without "
                          "spaces or controls"},
        ErrorCase{"relative root", "servers:\n  - {name: web1, root: srv/a}\n",
                  kFile + "2: server \"web1\": srv/a is not an absolute path"},
        ErrorCase{"listen without port", "servers:\n  - {name: web1, listen: \"127.0.0.1\"}\n",
                  kFile + "2: server listen \"127.0.0.1\" is not ADDRESS:PORT"},
        ErrorCase{"unknown server key", "servers:\n  - {name: web1, root: /a, port: 80}\n",
                  kFile + "2: unknown key \"port\" in server (expected name, root, config, "
                          "listen)"},
        ErrorCase{"server name twice",
                  "servers:\n  - {name: web1, root: /a}\n  - {name: web1, root: /b}\n",
                  kFile + "3: server name \"web1\" is used twice"},
        ErrorCase{"legacy_metrics not a truth value", "legacy_metrics: yes please\n",
                  kFile + "1: legacy_metrics must be true or false"},
        ErrorCase{"a tab in the indentation", "sites:\n\t- name: a\n",
                  kFile + "2: a tab in the indentation (column 1): YAML indents with spaces "
                          "only; replace the tab with spaces"},
        ErrorCase{"a tab after spaces", "sites:\n  - name: a\n  \taliases: [b]\n",
                  kFile + "3: a tab in the indentation (column 3): YAML indents with spaces "
                          "only; replace the tab with spaces"}),
    vostrel::testing::NameFrom<&ErrorCase::what>());

// Every mistake of a file at once, in the order of its lines, each with its own: an entry that
// fails is skipped and the others are still checked.
TEST(ConfigTest, EveryMistakeIsReportedWithItsLine) {
  const std::string text =
      "flush_intervall: 10\n"                     // 1: unknown key
      "listen: 127.0.0.1\n"                       // 2: no port
      "sites:\n"                                  // 3
      "  - name: a/b\n"                           // 4: not a host name
      "  - name: good.example\n"                  // 5
      "    aliases: [x, \"y/z\"]\n"               // 6: not a host name
      "    categories:\n"                         // 7
      "      - name: empty\n"                     // 8: no patterns
      "      - {name: pics, patterns: [\"\"]}\n"  // 9: empty pattern
      "  - name: GOOD.example\n"                  // 10: the same host again
      "servers:\n"                                // 11
      "  - name: web1\n"                          // 12: nothing to match
      "legacy_metrics: maybe\n";                  // 13
  try {
    parseConfig(text, "f.yaml");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    // The messages form one string, separated by newlines and with none after the last, in the
    // order of the lines and not in the order in which the settings are looked at.
    EXPECT_EQ(std::string(e.what()),
              "f.yaml:1: unknown key \"flush_intervall\" in the configuration (expected "
              "flush_interval, sites, servers, legacy_metrics, web_config_file, listen, "
              "agent_dir, host, server_users)\n"
              "f.yaml:2: listen \"127.0.0.1\": expected ADDRESS:PORT\n"
              "f.yaml:4: site name \"a/b\" is not a host name (optionally with :port)\n"
              "f.yaml:6: alias \"y/z\" is not a host name (optionally with :port)\n"
              "f.yaml:8: category \"empty\" has no patterns\n"
              "f.yaml:9: empty pattern\n"
              "f.yaml:10: host name \"GOOD.example\" is used by two sites\n"
              "f.yaml:12: server \"web1\" needs root, config or listen to match\n"
              "f.yaml:13: legacy_metrics must be true or false");
  }
}

// The parser stops at its first syntax error; tabs before it are named, not its complaint.
TEST(ConfigTest, TabsAreNamedAndASyntaxErrorEndsTheReading) {
  try {
    // Both tabs are reported with their own lines, and the exact comparison shows that the
    // parser's complaint about the same text is not added.
    parseConfig("sites:\n\t- name: a\n\t- name: b\n", "f.yaml");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text,
              "f.yaml:2: a tab in the indentation (column 1): YAML indents with spaces only; "
              "replace the tab with spaces\n"
              "f.yaml:3: a tab in the indentation (column 1): YAML indents with spaces only; "
              "replace the tab with spaces");
  }
  try {
    // The flush interval of 0 would be a mistake by itself, but the unclosed bracket before it
    // leaves no document to check, so only the syntax error is expected.
    parseConfig("sites:\n  - name: [a\nflush_interval: 0\n", "f.yaml");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "f.yaml:3: end of sequence flow not found");
  }
  // A tab inside a line is no indentation: YAML takes it as a blank.
  EXPECT_EQ(parseConfig("sites:\n  - name:\ta\n", "f.yaml").sites.at(0).name, "a");
}

TEST(ConfigTest, AFileWithoutADocumentIsMarkedEmpty) {
  EXPECT_TRUE(parseConfig("", "f").empty);
  EXPECT_TRUE(parseConfig("# nothing yet\n\n", "f").empty);
  // An explicit empty list is a document with a setting in it. It configures no sites, just like
  // an empty text, but is not marked empty.
  EXPECT_FALSE(parseConfig("sites: []\n", "f").empty);
  EXPECT_FALSE(parseConfig("flush_interval: 5\n", "f").empty);
}

TEST(ConfigTest, ServersAndLegacyMetrics) {
  // Servers can be written in block or in flow style. The listen value is quoted because a bare
  // '*' at the start of a YAML value would begin an alias.
  AgentConfig config = parseConfig(
      "legacy_metrics: true\nservers:\n  - name: web1\n    root: /srv/www\n"
      "  - {name: edge, listen: \"*:443\", config: /etc/nginx/nginx.conf}\n",
      "f");
  EXPECT_TRUE(config.legacyMetrics);
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[0].name, "web1");
  EXPECT_EQ(config.servers[0].root, "/srv/www");
  // Either matcher is enough for a server: web1 has only a root, edge only listen and config.
  EXPECT_EQ(config.servers[1].listen, "*:443");
  EXPECT_EQ(config.servers[1].config, "/etc/nginx/nginx.conf");
  EXPECT_FALSE(parseConfig("", "f").legacyMetrics);
}

// The users whose segments the agent takes besides root's and its own: unset (www-data then),
// a list, one name, or none at all.
TEST(ConfigTest, ServerUsersAreNamedUsersOfThisHost) {
  // Unset and empty are different answers: no value here, but an empty list on the last line of
  // this test, which a plain vector could not tell apart.
  EXPECT_FALSE(parseConfig("", "f").serverUsers.has_value());
  // The uid of nobody differs between systems, so it is looked up; root is 0 everywhere. The test
  // needs a user of this name on the host.
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(parseConfig("server_users: [root, nobody]\n", "f").serverUsers,
            (std::vector<uid_t>{0, nobody->pw_uid}));
  // One name without brackets is taken as a list of one, as with aliases.
  EXPECT_EQ(parseConfig("server_users: nobody\n", "f").serverUsers,
            std::vector<uid_t>{nobody->pw_uid});
  EXPECT_EQ(parseConfig("server_users: []\n", "f").serverUsers, std::vector<uid_t>{});
}

// The host label: configured, else the machine's own name (never empty).
TEST(ConfigTest, HostLabelIsConfiguredOrTheMachinesName) {
  EXPECT_EQ(parseConfig("host: web-1.fra1_b\n", "f").host, "web-1.fra1_b");
  // parseConfig leaves an unset host empty; the machine's name is filled in by hostLabel, not by
  // the parser.
  EXPECT_EQ(parseConfig("", "f").host, "");
  EXPECT_EQ(hostLabel("web-1"), "web-1");
  // Zeroed and read with one byte less than its size, so the name ends in a null even if
  // gethostname had to cut it off.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  // The machine's name has to pass the same test as a configured one; if hostProblem objects to
  // it, the label is "localhost".
  EXPECT_EQ(hostLabel(""), hostProblem(name).empty() ? std::string(name) : "localhost");
  EXPECT_FALSE(hostLabel("").empty());
}

TEST(ConfigTest, AtTheLimitsEverythingFits) {
  std::string text = "sites:\n";
  for (int s = 0; s < kMaxSites; ++s) {
    // 124 letters, one digit and ".x" make 127 characters, the longest name allowed. This adds up
    // because the ten sites are numbered 0 to 9, with a single digit.
    text += "  - name: " + std::string(124, 'a') + std::to_string(s) + ".x\n";
    // The site's number is part of each alias, since the same host name in two sites would be
    // refused.
    text += "    aliases: " + list(kMaxAliases, "alias" + std::to_string(s) + "-") + "\n";
    text += "    categories:\n";
    for (int c = 0; c < kMaxCategories; ++c) {
      // 60 letters and one or two digits give 61 or 62 characters, within the limit of 63, and the
      // number keeps the names within a site distinct.
      text += "      - name: " + std::string(60, 'c') + std::to_string(c) + "\n";
      // The first pattern has the pieces /a, b, c, d, e and 47 times f, so both the 6 pieces and
      // the 47 characters are used up. With the five short ones the category also reaches its 6
      // patterns.
      text += "        patterns: [\"/a*b*c*d*e*" + std::string(47, 'f') +
              "\", \"*1\", \"*2\", \"*3\", \"*4\", \"*5\"]\n";
    }
  }
  AgentConfig config = parseConfig(text, "full.yaml");
  ConfigInfo block;
  buildConfigBlock(config, block);
  EXPECT_EQ(block.numSites, kMaxSites);
  EXPECT_EQ(block.numSiteAliases[9], kMaxAliases);
  EXPECT_EQ(block.numSiteCategories[9], kMaxCategories);
  // The last category of the last site, at index 14 of site 9: a block laid out too small or
  // filled with a wrong stride would show here first.
  const SectionInfo& last = block.siteCategories[9][14].sections[0];
  EXPECT_EQ(last.numPieces, kMaxPieces);
  // Index 5 is the sixth and last piece. The stored length and the terminated text are both
  // checked, so a piece of full length must still leave room for its final null.
  EXPECT_EQ(last.pieceLengths[5], 47);
  EXPECT_EQ(std::strlen(last.pieces[5]), 47u);
  EXPECT_EQ(block.siteCategories[9][14].numSections, kMaxSections);
  EXPECT_EQ(std::strlen(block.siteNames[9]), 127u);
}

TEST(ConfigTest, UnreadableFileNamesThePath) {
  try {
    // A file that cannot be read raises the same ConfigError as a wrong one, so a caller has one
    // type to catch.
    loadConfig("/nonexistent/vostrel.yaml");
    FAIL();
  } catch (const ConfigError& e) {
    // rfind with position 0 matches only at the start, so this tests the beginning of the message;
    // whatever follows it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/vostrel.yaml: cannot be read", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace vostrel::agent
