// agent_identity_test.cc -- a server's name and family: derived from the descriptor and the run
// record, or given by the configuration's servers: entries; the run record as written by
// `vostrel run` and as found beside the descriptors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/config/config_file.h"
#include "agent/identity/server_identity.h"
#include "tests/agent/agent_process.h"
#include "tests/support/case_name.h"

namespace vostrel::agent {
namespace {

// The defaults fit the RunFiles fixture below: shmid 77 is the segment its SetUp registers, and
// the owner is the user running the test, who also writes the run records there.
Descriptor descriptorOf(const std::string& serverType, std::vector<Endpoint> endpoints,
                        int pid = 4242, int shmid = 77) {
  Descriptor d;
  d.pid = pid;
  d.shmid = shmid;
  d.family = serverType;
  d.endpoints = std::move(endpoints);
  d.ownerUid = geteuid();
  return d;
}

// The record carries the current user as its owner. Roots are passed with a trailing slash, the
// form the expected values use too.
RunRecord runOf(const std::string& family, const std::string& root,
                const std::string& config = "") {
  return RunRecord{root, family, config, geteuid(), {}};
}

// `name` and `family` are the expected results, the rest is input. `what` also feeds the generated
// test name, and GoogleTest wants those distinct within one instantiation, so two cases of a suite
// need different texts.
struct NameCase {
  const char* what;
  std::string servers;  // the configuration's servers: list, YAML
  Descriptor descriptor;
  std::optional<RunRecord> run;
  std::string name;
  std::string family;
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, NameAndFamily) {
  const NameCase& c = GetParam();
  // Cases give only list entries; the servers: key is put in front here. An empty string stays an
  // empty configuration, so the derived cases run without any entry to match.
  const AgentConfig config = parseConfig(c.servers.empty() ? "" : "servers:\n" + c.servers, "f");
  const Identity id = identify(config.servers, c.descriptor, c.run);
  EXPECT_EQ(id.name, c.name) << c.what;
  EXPECT_EQ(id.family, c.family) << c.what;
  // The root comes from the run record alone: even when an entry's own root matched, the result
  // keeps the record's spelling, and without a record it is empty.
  EXPECT_EQ(id.root, c.run ? c.run->root : "") << c.what;
}

const std::vector<Endpoint> kLoopback8080 = {{"127.0.0.1", 8080}, {"*", 8443}};

INSTANTIATE_TEST_SUITE_P(
    Derived, NameTest,
    ::testing::Values(NameCase{"family from the run record", "",
                               descriptorOf("APACHE", kLoopback8080),
                               runOf("apache2-event", "/srv/a/"), "apache2-event:127.0.0.1:8080",
                               "apache2-event"},
                      NameCase{"no run record: the descriptor's type", "",
                               descriptorOf("NETSCAPE", {{"*", 80}}), std::nullopt, "netscape:*:80",
                               "netscape"},
                      NameCase{"an SSL entry without a port is skipped", "",
                               descriptorOf("APACHE", {{"*", -1}, {"10.0.0.1", 443}}),
                               runOf("ibm", "/opt/ihs/"), "ibm:10.0.0.1:443", "ibm"},
                      NameCase{"no endpoint at all: the pid", "", descriptorOf("APACHE", {}, 99),
                               std::nullopt, "apache:pid99", "apache"},
                      NameCase{"no server type", "", descriptorOf("", {{"*", 81}}), std::nullopt,
                               "unknown:*:81", "unknown"}),
    vostrel::testing::NameFrom<&NameCase::what>());

INSTANTIATE_TEST_SUITE_P(
    Configured, NameTest,
    ::testing::Values(
        NameCase{"by root, trailing slash or not", "  - {name: web1, root: /srv/a}\n",
                 descriptorOf("APACHE", kLoopback8080), runOf("apache2-prefork", "/srv/a/"), "web1",
                 "apache2-prefork"},
        NameCase{"root given but no run record: no match", "  - {name: web1, root: /srv/a}\n",
                 descriptorOf("APACHE", kLoopback8080), std::nullopt, "apache:127.0.0.1:8080",
                 "apache"},
        NameCase{"by configuration file", "  - {name: edge, config: /etc/nginx/nginx.conf}\n",
                 descriptorOf("NETSCAPE", {{"0.0.0.0", 80}}),
                 runOf("nginx", "/srv/n/", "/etc/nginx/nginx.conf"), "edge", "nginx"},
        NameCase{"by an endpoint other than the first", "  - {name: tls, listen: \"*:8443\"}\n",
                 descriptorOf("APACHE", kLoopback8080), std::nullopt, "tls", "apache"},
        NameCase{"every matcher given must match",
                 "  - {name: both, root: /srv/b, listen: \"*:8443\"}\n",
                 descriptorOf("APACHE", kLoopback8080), runOf("apache2-worker", "/srv/a/"),
                 "apache2-worker:127.0.0.1:8080", "apache2-worker"},
        NameCase{
            "the first match wins",
            "  - {name: first, listen: \"127.0.0.1:8080\"}\n  - {name: second, root: /srv/a}\n",
            descriptorOf("APACHE", kLoopback8080), runOf("apache13", "/srv/a/"), "first",
            "apache13"},
        NameCase{"a port alone does not match an address", "  - {name: x, listen: \"*:8080\"}\n",
                 descriptorOf("APACHE", kLoopback8080), std::nullopt, "apache:127.0.0.1:8080",
                 "apache"}),
    vostrel::testing::NameFrom<&NameCase::what>());

TEST(FamilyLabel, EveryFamilyVostrelRunStarts) {
  struct Case {
    const char* family;
    bool ibm;
    const char* mpm;
    bool endpoints;
    const char* label;
  };
  // The ibm flag outranks the MPM: apache2 with prefork becomes ibm when it is set and
  // apache2-prefork when it is not. For netscape the endpoints flag decides between netscape and
  // iplanet6.
  for (const Case& c :
       {Case{"apache", false, "", false, "apache13"}, Case{"apache", true, "", false, "ibm"},
        Case{"apache2", false, "event", false, "apache2-event"},
        Case{"apache2", false, "worker", false, "apache2-worker"},
        Case{"apache2", false, "prefork", false, "apache2-prefork"},
        Case{"apache2", true, "prefork", false, "ibm"},
        Case{"netscape", false, "", false, "netscape"},
        Case{"netscape", false, "", true, "iplanet6"}}) {
    const FamilyTraits* traits = familyNamed(c.family);
    ASSERT_NE(traits, nullptr) << c.family;
    EXPECT_EQ(familyLabel(*traits, c.ibm, c.mpm, c.endpoints), c.label) << c.family << c.mpm;
  }
}

TEST(ConfigOfCommand, FlagsOfTheServers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(configOfCommand(V{"apache2", "-f", "/etc/a.conf", "-X"}), "/etc/a.conf");
  EXPECT_EQ(configOfCommand(V{"nginx", "-c", "/etc/n.conf"}), "/etc/n.conf");
  // The value may be joined to its flag, and a flag that takes no part, here -D, is stepped over.
  EXPECT_EQ(configOfCommand(V{"lighttpd", "-D", "-f/etc/l.conf"}), "/etc/l.conf");
  EXPECT_EQ(configOfCommand(V{"apache2", "-X"}), "");
  EXPECT_EQ(configOfCommand(V{"apache2", "-f"}), "") << "a flag without its value";
  EXPECT_EQ(configOfCommand(V{"-f", "/not/an/argument"}), "") << "argv[0] is the program";
}

TEST(RunRecord, RoundTripAndRefusals) {
  RunRecord record = runOf("apache2-event", "/srv/a/", "/etc/apache2/apache2.conf");
  auto back = parseRunRecord(formatRunRecord(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root, record.root);
  EXPECT_EQ(back->family, record.family);
  EXPECT_EQ(back->config, record.config);
  // Refusal is for the record as a whole, not line by line. The last three hold a valid root and
  // family and fail for one extra thing each: an unknown key, a control character in a value, and
  // a repeated key.
  for (const char* bad : {"", "Root=/srv/a/\nFamily=x",  // cut short
                          "Family=x\n",                  // no root
                          "Root=/srv/a/\n",              // no family
                          "Root=srv/a/\nFamily=x\n",     // relative
                          "Root=/srv/a/\nFamily=x\nColour=red\n", "Root=/srv/a/\nFamily=x\x1b[2J\n",
                          "Root=/srv/a/\nRoot=/srv/b/\nFamily=x\n"}) {
    EXPECT_FALSE(parseRunRecord(bad)) << bad;
  }
}

// A server root with a registration file naming `shmid`, and a config directory.
class RunFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root/";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "logs").c_str(), 0755);
    register_(77);
  }
  // Opening the file truncates it, so a second call replaces the registration instead of adding to
  // it. The stream is a temporary that closes at the end of the statement, which puts the text on
  // disk before findRunRecord looks for it.
  void register_(int shmid) {
    std::ofstream(root_ + "logs/.vostrel")
        << "Shmid=" << shmid << "\nFile=" << dir_.config() << "/havrix.4242\nStructures=2\n";
  }
  testing::TempAgentDir dir_;
  std::string root_;
};

TEST_F(RunFiles, FoundThroughTheRootsRegistration) {
  std::string why;
  ASSERT_TRUE(writeRunRecord(dir_.config(), runOf("apache2-worker", root_), &why)) << why;
  // The substr drops only the final slash of root_, so both calls name the same directory.
  EXPECT_EQ(runRecordPath(dir_.config(), root_),
            runRecordPath(dir_.config(), root_.substr(0, root_.size() - 1)))
      << "one record per root, with or without the slash";
  auto found = findRunRecord(dir_.config(), descriptorOf("APACHE", kLoopback8080));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->family, "apache2-worker");
  EXPECT_EQ(found->root, root_);
  // The root now registers another segment: the record is not this server's.
  register_(78);
  // The descriptor still has shmid 77 while the root's file now says 78; the record itself is
  // unchanged, so the mismatch alone makes the lookup fail.
  EXPECT_FALSE(findRunRecord(dir_.config(), descriptorOf("APACHE", kLoopback8080)));
  register_(77);
}

// Who may write a record that names a server: root (its descriptor then written by the servers'
// user, as nginx started by root does), or the descriptor's own writer for a root it owns.
TEST_F(RunFiles, TiedOnlyFromRootOrTheDescriptorsWriterForItsOwnRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  constexpr uid_t kWriter = 33, kOther = 65534;
  // `record` and `rootDir` are the uids that will own the record file and the server root; `tied`
  // is whether the lookup may then use the record.
  struct Case {
    const char* what;
    uid_t record, rootDir;
    bool tied;
  };
  const Case cases[] = {
      {"root's record", 0, 0, true},
      {"root's record, the writer's root", 0, kWriter, true},
      {"the writer's record for its own root", kWriter, kWriter, true},
      {"the writer's record for root's root", kWriter, 0, false},
      {"the writer's record for another's root", kWriter, kOther, false},
      {"another user's record", kOther, kOther, false},
  };
  std::string why;
  // Written once, as root. The cases below change only who owns the files, so a differing result
  // can come only from ownership.
  ASSERT_TRUE(writeRunRecord(dir_.config(), runOf("nginx", root_), &why)) << why;
  const std::string record = runRecordPath(dir_.config(), root_);
  Descriptor d = descriptorOf("NETSCAPE", kLoopback8080);
  // The writer is set on the descriptor directly; no descriptor file is needed for the lookup.
  d.ownerUid = kWriter;
  for (const auto& c : cases) {
    // A gid of -1 leaves the group as it is. Both owners are set for every case, so none depends
    // on what the one before it left behind.
    ASSERT_EQ(chown(record.c_str(), c.record, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(root_.c_str(), c.rootDir, static_cast<gid_t>(-1)), 0);
    auto found = findRunRecord(dir_.config(), d);
    EXPECT_EQ(found.has_value(), c.tied) << c.what;
    if (found) {
      EXPECT_EQ(found->family, "nginx") << c.what;
    }
  }
}

TEST_F(RunFiles, ARecordThroughALinkIsIgnored) {
  std::string why;
  ASSERT_TRUE(writeRunRecord(dir_.config(), runOf("apache13", root_), &why)) << why;
  const std::string path = runRecordPath(dir_.config(), root_);
  // A rename keeps the record's content and owner, and the link put in its place leads to that
  // same file. The registration still says 77, so the link is the only reason left for the lookup
  // to find nothing.
  ASSERT_EQ(rename(path.c_str(), (dir_.path() + "/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((dir_.path() + "/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(findRunRecord(dir_.config(), descriptorOf("APACHE", kLoopback8080)));
}

}  // namespace
}  // namespace vostrel::agent
