// agent_descriptor_test.cc -- the TLS mode a server announces beside its descriptor file, as the
// agent reads it and shows it (servers table, /metrics, JSON round trip).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/cli/table_view.h"
#include "agent/export/api_json.h"
#include "agent/export/metrics_text.h"
#include "agent/identity/descriptor.h"

namespace vostrel::agent {
namespace {

// One row drives each parser test: the companion's text, the segment id the caller asks about, and
// the value expected back. The id in the text and shmid are separate so that a row can make them
// disagree, as 78 against 77 does. In the later tables mode holds a family or a path instead of a
// TLS mode.
struct CompanionCase {
  const char* name;
  const char* text;
  int shmid;
  const char* mode;  // null: not taken
};

// Only the first two rows are taken. A text without a Shmid line is refused just like one that
// names the wrong segment, so a missing id does not count as a match.
const CompanionCase kCompanions[] = {
    {"plaintext", "Shmid=77\nTls=plaintext\n", 77, "plaintext"},
    {"bytes", "Shmid=77\nTls=bytes\n", 77, "bytes"},
    {"another segment", "Shmid=78\nTls=plaintext\n", 77, nullptr},
    {"no segment named", "Tls=plaintext\n", 77, nullptr},
    {"unknown mode", "Shmid=77\nTls=everything\n", 77, nullptr},
    {"no mode", "Shmid=77\n", 77, nullptr},
    {"empty", "", 77, nullptr},
};

TEST(TlsCompanion, TakenOnlyForItsOwnSegmentAndAKnownMode) {
  for (const auto& c : kCompanions) {
    auto mode = parseTlsMode(c.text, c.shmid);
    if (c.mode == nullptr) {
      EXPECT_FALSE(mode.has_value()) << c.name;
    } else {
      // This has to be an ASSERT, because the next line dereferences the optional and that is
      // undefined when it is empty.
      ASSERT_TRUE(mode.has_value()) << c.name;
      EXPECT_EQ(*mode, c.mode) << c.name;
    }
  }
}

// The refused names show the limits: upper case, a quote, an empty value, and a word of 32
// letters, while the 13 characters of apache2-event pass. An empty value gives no result rather
// than an empty string.
const CompanionCase kFamilies[] = {
    {"apache2 event", "Shmid=77\nFamily=apache2-event\n", 77, "apache2-event"},
    {"nginx", "Shmid=77\nFamily=nginx\n", 77, "nginx"},
    {"another segment", "Shmid=78\nFamily=nginx\n", 77, nullptr},
    {"no segment named", "Family=nginx\n", 77, nullptr},
    {"upper case", "Shmid=77\nFamily=NGINX\n", 77, nullptr},
    {"a label's quote", "Shmid=77\nFamily=ngi\"nx\n", 77, nullptr},
    {"too long", "Shmid=77\nFamily=abcdefghijklmnopqrstuvwxyzabcdef\n", 77, nullptr},
    {"empty family", "Shmid=77\nFamily=\n", 77, nullptr},
    {"empty", "", 77, nullptr},
};

// The family names what a measuring process read; only a tame word for its own segment is
// taken (anyone in the group can write the directory).
TEST(FamilyCompanion, TakenOnlyForItsOwnSegmentAndAPlainName) {
  for (const auto& c : kFamilies) {
    auto family = parseFamily(c.text, c.shmid);
    if (c.mode == nullptr) {
      EXPECT_FALSE(family.has_value()) << c.name;
    } else {
      ASSERT_TRUE(family.has_value()) << c.name;
      EXPECT_EQ(*family, c.mode) << c.name;
    }
  }
}

// The second row puts Registration before Family, so the order of the lines must not matter. A
// path has to be absolute, and one holding an escape byte (0x1b) is refused whole, not returned
// with the byte removed.
const CompanionCase kRegistrations[] = {
    {"state directory", "Shmid=77\nFamily=nginx\nRegistration=/var/lib/vostrel/nginx/.vostrel\n",
     77, "/var/lib/vostrel/nginx/.vostrel"},
    {"a root's logs", "Shmid=77\nRegistration=/srv/www/logs/.vostrel\nFamily=apache2-event\n", 77,
     "/srv/www/logs/.vostrel"},
    {"another segment", "Shmid=78\nFamily=nginx\nRegistration=/srv/logs/.vostrel\n", 77, nullptr},
    {"relative", "Shmid=77\nFamily=nginx\nRegistration=logs/.vostrel\n", 77, nullptr},
    {"a control character", "Shmid=77\nRegistration=/srv/\x1b[2J/.vostrel\n", 77, nullptr},
    {"none (an older shim)", "Shmid=77\nFamily=nginx\n", 77, nullptr},
};

// Where the server wrote its registration, which a rewritten environment no longer tells.
TEST(FamilyCompanion, NamesTheRegistrationFileOfItsOwnSegmentOnly) {
  for (const auto& c : kRegistrations) {
    auto path = parseRegistrationPath(c.text, c.shmid);
    if (c.mode == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.name;
    } else {
      ASSERT_TRUE(path.has_value()) << c.name;
      EXPECT_EQ(*path, c.mode) << c.name;
    }
  }
}

// Gives each test a directory of its own with one descriptor for segment 1234. A companion is the
// descriptor's path plus a suffix, so tests build it from path_.
class DescriptorDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vostrel-descriptor-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/havrix.4242";
    write(path_, "Listen=*:80,*:443\nShmid=1234\nServer_Type=APACHE\nStructures=3\n");
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".tls").c_str());
    // rmdir removes only an empty directory. A test that creates more than the descriptor and its
    // .tls file has to unlink the rest itself.
    rmdir(dir_.c_str());
  }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller reads it. Writing to an existing path replaces its content.
    std::ofstream(path) << text;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(DescriptorDir, TheCompanionGivesTheModeAndIsNoDescriptorItself) {
  auto without = readDescriptor(path_, nullptr);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->tls, "bytes");  // a shim that writes no companion counts bytes only

  write(path_ + ".tls", "Shmid=1234\nTls=plaintext\n");
  auto with = readDescriptor(path_, nullptr);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->tls, "plaintext");
  EXPECT_EQ(with->shmid, 1234);

  std::vector<std::string> skipped;
  // The .tls file lies in the directory being listed and shares the descriptor's prefix. It must
  // neither become a second entry nor be reported as skipped.
  auto listed = listDescriptors(dir_, &skipped);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].tls, "plaintext");
  EXPECT_TRUE(skipped.empty());

  // A companion left by an earlier segment of the same pid does not speak for this one.
  write(path_ + ".tls", "Shmid=99\nTls=plaintext\n");
  EXPECT_EQ(readDescriptor(path_, nullptr)->tls, "bytes");
}

// Anyone in the agent's group can put a file beside a real server's descriptor: a companion
// counts only when the descriptor's writer or root wrote it and nobody else may change it.
struct CompanionWriterCase {
  // Also used as the test's name, so it may hold only letters and digits.
  const char* name;
  uid_t owner;  // of the companions; the descriptor is the servers' user's (kWriter)
  mode_t mode;
  bool taken;
};

constexpr uid_t kWriter = 33;     // the servers' user (www-data)
constexpr uid_t kMember = 65534;  // another member of the group (nobody)

// The owner and the write bits are judged separately: 0440 does not help another member's file,
// while the right owner still fails with the group's write bit (0660) or the others' (0642).
const CompanionWriterCase kCompanionWriters[] = {
    {"TheDescriptorsWriter", kWriter, 0640, true},    {"Root", 0, 0640, true},
    {"OnlyReadableByTheWriter", kWriter, 0600, true}, {"AnotherMember", kMember, 0640, false},
    {"AnotherMemberReadOnly", kMember, 0440, false},  {"GroupWritable", kWriter, 0660, false},
    {"WorldWritable", kWriter, 0642, false},
};

class CompanionWriterTest : public DescriptorDir,
                            public ::testing::WithParamInterface<CompanionWriterCase> {};

TEST_P(CompanionWriterTest, TakenOnlyFromTheDescriptorsWriterOrRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const CompanionWriterCase& c = GetParam();
  // The companions are judged against the descriptor's owner, so that is set first. A group of -1
  // leaves the group as it is.
  ASSERT_EQ(chown(path_.c_str(), kWriter, static_cast<gid_t>(-1)), 0);
  const std::string tls = path_ + ".tls";
  const std::string family = path_ + ".family";
  const std::string extension = path_ + ".ext";
  write(tls, "Shmid=1234\nTls=plaintext\n");
  write(family, "Shmid=1234\nFamily=nginx\nRegistration=/srv/www/logs/.vostrel\n");
  write(extension, "Shmid=1234\nExtension=5678\n");
  // All three companions get the same owner and mode, so one row must be accepted or refused for
  // all of them alike.
  for (const std::string& companion : {tls, family, extension}) {
    ASSERT_EQ(chown(companion.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(companion.c_str(), c.mode), 0);
  }
  auto d = readDescriptor(path_, nullptr);
  // Removed before the first check that can end the test early, since TearDown does not know these
  // two files.
  unlink(family.c_str());
  unlink(extension.c_str());
  ASSERT_TRUE(d.has_value());
  // A refused companion leaves the same value as an absent one: bytes, an empty string or -1.
  EXPECT_EQ(d->tls, c.taken ? "plaintext" : "bytes");
  EXPECT_EQ(d->shimFamily, c.taken ? "nginx" : "");
  EXPECT_EQ(d->registration, c.taken ? "/srv/www/logs/.vostrel" : "");
  EXPECT_EQ(d->extension, c.taken ? 5678 : -1);
  if (c.taken) {
    EXPECT_TRUE(d->refusedCompanions.empty());
  } else {
    ASSERT_EQ(d->refusedCompanions.size(), 3U);
    for (const std::string& why : d->refusedCompanions) {
      // Rows with kMember as owner are refused for the owner, the other refused rows for their
      // write bits, so the owner alone tells which reason to expect.
      EXPECT_NE(why.find(c.owner == kMember ? "written by user" : "lets others than its writer"),
                std::string::npos)
          << why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, CompanionWriterTest, ::testing::ValuesIn(kCompanionWriters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsModeShown, InTheServersTableMetricsAndJson) {
  StatsView view;
  ServerView server;
  server.descriptor.pid = 4242;
  server.descriptor.family = "APACHE";
  server.descriptor.shmid = 1234;
  server.descriptor.structures = 3;
  server.descriptor.tls = "plaintext";
  server.state = ServerState::kAlive;
  view.servers.push_back(server);

  // The spaces on both sides make the word match as a table cell of its own.
  EXPECT_NE(serversTable(view).find(" plaintext "), std::string::npos) << serversTable(view);
  // Fixes the order of the last labels and the sample value 1. The root label is empty because the
  // server built above sets none.
  EXPECT_NE(metricsText(view).find(",pid=\"4242\",shmid=\"1234\",root=\"\",tls=\"plaintext\"} 1\n"),
            std::string::npos)
      << metricsText(view);
  StatsView back = statsFromJson(statsJson(view, std::nullopt));
  ASSERT_EQ(back.servers.size(), 1U);
  EXPECT_EQ(back.servers[0].descriptor.tls, "plaintext");
}

}  // namespace
}  // namespace vostrel::agent
