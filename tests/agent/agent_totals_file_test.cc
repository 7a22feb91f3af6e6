// agent_totals_file_test.cc -- the saved totals: written and read back unchanged, every odd
// file refused with the line that is wrong, the file's own checks, and totals restored from it
// showing what was saved.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#include "agent/config/config_file.h"
#include "agent/figures/totals_file.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"
#include "tests/support/case_name.h"

namespace vostrel::agent {
namespace {

// Counters of a level set to distinct values; levels (gauges) left 0, they are not kept; derived
// figures what their counters make them.
Figures counters(int scale, Level level) {
  // i goes up for skipped rows too, so a figure's value depends on its place in the table and is
  // distinct from its neighbours'. The first row has i = 2: with a scale of 1000 a whole figure
  // there gets 2000, one in seconds 200. Two keys mixed up by the writer or reader therefore show.
  Figures f;
  int i = 1;
  for (const auto& figure : kFigureTable) {
    ++i;
    if (figure.kind != Kind::kCounter || !(figure.levels & level) || derivedFigure(figure)) {
      continue;
    }
    // Widened before the multiplication, so the product is computed in 64 bits.
    if (figure.whole) f.*figure.whole = int64_t{i} * scale;
    if (figure.seconds) f.*figure.seconds = 0.1 * i * scale;
  }
  f.http2Requests = f.requests / 4;  // a part of the requests, as counted
  // Has to come last: it works from the counters, including the requests over HTTP/2 set just
  // above.
  deriveFigures(f);
  return f;
}

// Each level has its own scale, 1000 for the server down to 3 for the second site, so figures
// stored at the wrong level do not compare equal. The second site has no categories. Histograms
// stay empty here; tests that need them fill them in.
SavedServer sample(const std::string& name, int pid) {
  SavedServer s{name, pid, pid * 3, {}};
  s.figures.figures = counters(1000, kServer);
  s.figures.sites.push_back({"www.example.com", counters(100, kSite), {}});
  s.figures.sites[0].categories.push_back({"images", counters(10, kCategory)});
  // The space and the percent sign would break a format of words separated by spaces unless they
  // are escaped.
  s.figures.sites[0].categories.push_back({"two words%", counters(7, kCategory)});
  s.figures.sites.push_back({"site1", counters(3, kSite), {}});
  return s;
}

// The comparison is exact for seconds as well, so the text must carry enough digits to give back
// the very same double. Levels are passed over because they are not saved.
void expectSame(const Figures& a, const Figures& b, const std::string& where) {
  for (const auto& figure : kFigureTable) {
    if (figure.kind == Kind::kGauge) continue;
    EXPECT_EQ(valueOf(figure, a), valueOf(figure, b)) << where << " " << figure.key;
  }
}

void expectSame(const ServerFigures& a, const ServerFigures& b) {
  expectSame(a.figures, b.figures, "server");
  // The sizes are asserted before anything is indexed. A failed ASSERT leaves only this helper;
  // the calling test goes on. Sites and categories are compared by position, so their order must
  // survive too.
  ASSERT_EQ(a.sites.size(), b.sites.size());
  for (std::size_t s = 0; s < a.sites.size(); ++s) {
    EXPECT_EQ(a.sites[s].name, b.sites[s].name);
    expectSame(a.sites[s].figures, b.sites[s].figures, a.sites[s].name);
    ASSERT_EQ(a.sites[s].categories.size(), b.sites[s].categories.size());
    for (std::size_t c = 0; c < a.sites[s].categories.size(); ++c) {
      EXPECT_EQ(a.sites[s].categories[c].name, b.sites[s].categories[c].name);
      expectSame(a.sites[s].categories[c].figures, b.sites[s].categories[c].figures,
                 a.sites[s].categories[c].name);
    }
  }
}

// The two names cover what a real one may hold, colons and dots, and what needs care in the text:
// a quote and spaces.
TEST(TotalsFile, RoundTrip) {
  const std::vector<SavedServer> saved = {sample("apache2-event:127.0.0.1:8080", 4242),
                                          sample("web\"1 with space", 99)};
  const std::string text = formatTotals(saved);
  std::string why;
  auto back = parseTotals(text, &why);
  ASSERT_TRUE(back) << why << "\n" << text;
  ASSERT_EQ(back->size(), 2u);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ((*back)[i].name, saved[i].name);
    EXPECT_EQ((*back)[i].pid, saved[i].pid);
    EXPECT_EQ((*back)[i].shmid, saved[i].shmid);
    expectSame((*back)[i].figures, saved[i].figures);
  }
  // Formatting what was read must give the same text again, which also covers whatever the
  // comparison by figure passes over.
  EXPECT_EQ(formatTotals(*back), text);
}

// A histogram entry as the extension area will add one: kept with its buckets.
constexpr FigureInfo kWithHistogram[] = {
    {.key = "requests", .whole = &Figures::requests},
    {.key = "duration", .histogram = &Figures::duration, .kind = Kind::kHistogram},
};

TEST(TotalsFile, HistogramsRoundTrip) {
  SavedServer s{"web1", 1, 2, {}};
  // The first and the last slot are filled, to catch a loop that stops one short: the array has
  // kHistogramBuckets + 1 of them. The count must be their sum, 3 + 9 = 12, because the reader
  // refuses a histogram that does not add up.
  s.figures.figures.requests = 12;
  Histogram& h = s.figures.figures.duration;
  h.counts[0] = 3;
  h.counts[kHistogramBuckets] = 9;
  h.sum = 1234.5678;
  h.count = 12;
  std::string why;
  // Writer and reader are given the same table; a key that the reader's table lacks would be
  // refused as an unknown figure.
  auto back = parseTotals(formatTotals({s}, kWithHistogram), &why, kWithHistogram);
  ASSERT_TRUE(back) << why;
  const Histogram& b = (*back)[0].figures.figures.duration;
  EXPECT_EQ(b.counts, h.counts);
  EXPECT_EQ(b.sum, h.sum);
  EXPECT_EQ(b.count, 12u);
  EXPECT_EQ((*back)[0].figures.figures.requests, 12);
}

// A histogram of the real table at one level, distinct per scale.
Histogram durations(uint64_t scale) {
  // Fills every third slot and adds up the count along the way, so the result is accepted by the
  // reader. For a scale of 7 the slots 0, 3 and 6 get 7, 28 and 49, and the sum is 0.107.
  Histogram h;
  for (std::size_t i = 0; i < h.counts.size(); i += 3) {
    h.counts[i] = scale * (i + 1);
    h.count += h.counts[i];
  }
  h.sum = 0.001 * static_cast<double>(scale) + 0.1;
  return h;
}

void expectSameHistogram(const Histogram& a, const Histogram& b, const std::string& where) {
  EXPECT_EQ(a.counts, b.counts) << where;
  EXPECT_EQ(a.count, b.count) << where;
  EXPECT_EQ(a.sum, b.sum) << where;
}

TEST(TotalsFile, TheExtensionsFiguresAreKeptAtEveryLevel) {
  SavedServer s = sample("web1", 7);
  // Only three places get a histogram, one at each level and each with its own scale. The other
  // site and category keep empty ones.
  s.figures.figures.duration = durations(1000);
  s.figures.sites[0].figures.duration = durations(100);
  s.figures.sites[0].categories[1].figures.duration = durations(7);
  std::string why;
  const std::string text = formatTotals({s});
  auto back = parseTotals(text, &why);
  ASSERT_TRUE(back) << why << "\n" << text;
  const ServerFigures& b = (*back)[0].figures;
  expectSame(b, s.figures);
  expectSameHistogram(b.figures.duration, s.figures.figures.duration, "server");
  expectSameHistogram(b.sites[0].figures.duration, s.figures.sites[0].figures.duration, "site");
  expectSameHistogram(b.sites[0].categories[1].figures.duration,
                      s.figures.sites[0].categories[1].figures.duration, "category");
  // Written under their keys, the classes of a category included.
  for (const char* key :
       {"\nstatus_1xx ", "\nstatus_2xx ", "\nstatus_other ", "\nrequest_duration_seconds "}) {
    // Each key is looked for between a line feed and a space, so it must start a line and be
    // complete, not part of a longer key.
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
  // Without this the equality below could hold as 0 against 0 and prove nothing.
  EXPECT_NE(b.sites[0].categories[0].figures.status3xx, 0);
  EXPECT_EQ(b.sites[0].categories[0].figures.status3xx,
            s.figures.sites[0].categories[0].figures.status3xx);
  EXPECT_EQ(text.find("in_flight_requests"), std::string::npos) << "a level is not kept";
}

struct BadFile {
  const char* what;
  std::string text;
  std::string why;  // how the refusal starts
};

const std::string kHead = "vostrel-totals 1\n";

// `n` bucket counts as a histogram line writes them: the first `ones` are 1, the rest 0.
std::string bucketWords(std::size_t n, std::size_t ones) {
  // Every word brings its own leading space, so the result can follow the histogram's count
  // directly. With n = 4 and ones = 2 it is " 1 1 0 0".
  std::string words;
  for (std::size_t i = 0; i < n; ++i) words += i < ones ? " 1" : " 0";
  return words;
}
const std::string kServerLine = "server web1 10 20\n";

class TotalsRefusal : public ::testing::TestWithParam<BadFile> {};

TEST_P(TotalsRefusal, SaysWhichLine) {
  const BadFile& c = GetParam();
  std::string why;
  EXPECT_FALSE(parseTotals(c.text, &why)) << c.what;
  // Searching backwards from position 0 can match only at the start, so this compares a prefix. A
  // case gives as much of the message as it wants to pin down.
  EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.what << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, TotalsRefusal,
    ::testing::Values(
        BadFile{"empty", "", "line 0: cut short"},
        BadFile{"no line feed at the end", kHead + "end", "line 0: cut short"},
        BadFile{"another version", "vostrel-totals 2\nend\n", "line 1: not a totals file"},
        BadFile{"no end line", kHead + kServerLine, "line 2: no end line"},
        BadFile{"text after the end", kHead + "end\n" + kServerLine, "line 3: text after"},
        BadFile{"a figure before any server", kHead + "requests 1\nend\n", "line 2: a figure"},
        BadFile{"negative count", kHead + kServerLine + "requests -1\nend\n",
                "line 3: figure requests is not a count"},
        BadFile{"count too large", kHead + kServerLine + "requests 1000000000000000\nend\n",
                "line 3: figure requests is not a count"},
        BadFile{"count with a sign", kHead + kServerLine + "requests +1\nend\n", "line 3:"},
        BadFile{"seconds not finite", kHead + kServerLine + "response_time_seconds inf\nend\n",
                "line 3: figure response_time_seconds is not a number"},
        BadFile{"seconds negative", kHead + kServerLine + "response_time_seconds -0.5\nend\n",
                "line 3: figure response_time_seconds is not a number"},
        BadFile{"seconds as hex", kHead + kServerLine + "response_time_seconds 0x10\nend\n",
                "line 3: figure response_time_seconds is not a number"},
        BadFile{"unknown figure", kHead + kServerLine + "requestz 1\nend\n",
                "line 3: unknown figure"},
        BadFile{"a gauge is not kept", kHead + kServerLine + "open_connections 3\nend\n",
                "line 3: unknown figure"},
        BadFile{"a figure the level lacks",
                kHead + kServerLine + "site a\ncategory c\nconnections 3\nend\n",
                "line 5: unknown figure"},
        BadFile{"figure twice", kHead + kServerLine + "requests 1\nrequests 2\nend\n",
                "line 4: figure requests given twice"},
        BadFile{"two values", kHead + kServerLine + "requests 1 2\nend\n", "line 3:"},
        BadFile{"double space", kHead + kServerLine + "requests  1\nend\n", "line 3:"},
        BadFile{"server twice", kHead + kServerLine + kServerLine + "end\n",
                "line 3: server web1 given twice"},
        BadFile{"pid 0", kHead + "server web1 0 20\nend\n", "line 2: malformed server"},
        BadFile{"shmid too large", kHead + "server web1 1 2147483648\nend\n",
                "line 2: malformed server"},
        BadFile{"bad escape", kHead + "server web%2 1 2\nend\n", "line 2: malformed server"},
        BadFile{"lower-case escape", kHead + "server web%2f 1 2\nend\n",
                "line 2: malformed server"},
        BadFile{"control character", kHead + "server we\tb 1 2\nend\n", "line 2: malformed"},
        BadFile{"category outside a site", kHead + kServerLine + "category c\nend\n",
                "line 3: malformed category"},
        BadFile{"site twice", kHead + kServerLine + "site a\nsite a\nend\n",
                "line 4: site a given twice"},
        BadFile{"an in-flight level", kHead + kServerLine + "in_flight_requests 3\nend\n",
                "line 3: unknown figure"},
        BadFile{"a status class that is not a count",
                kHead + kServerLine + "site a\ncategory c\nstatus_2xx -4\nend\n",
                "line 5: figure status_2xx is not a count"},
        BadFile{"a category histogram that does not add up",
                kHead + kServerLine + "site a\ncategory c\nrequest_duration_seconds 1.5 3" +
                    bucketWords(kHistogramBuckets + 1, 2) + "\nend\n",
                "line 5: histogram request_duration_seconds does not add up"},
        BadFile{"a histogram one bucket short",
                kHead + kServerLine + "request_duration_seconds 1.5 2" +
                    bucketWords(kHistogramBuckets, 2) + "\nend\n",
                "line 3: histogram request_duration_seconds has the wrong length"},
        BadFile{"too many sites",
                [] {
                  std::string text = kHead + kServerLine;
                  for (int s = 0; s <= kMaxSites; ++s) text += "site s" + std::to_string(s) + "\n";
                  return text + "end\n";
                }(),
                "line 13: too many sites"},
        BadFile{"too many categories",
                [] {
                  std::string text = kHead + kServerLine + "site a\n";
                  for (int c = 0; c <= kMaxCategories; ++c) {
                    text += "category c" + std::to_string(c) + "\n";
                  }
                  return text + "end\n";
                }(),
                "line 19: too many categories"},
        BadFile{"too large", kHead + std::string(kMaxTotalsFile, '#') + "\n", "line 0: larger"}),
    vostrel::testing::NameFrom<&BadFile::what>());

// Words beyond the bounds (an extension bucket's 2^40 and more, a time that is no number)
// are written at the bounds, so the file is read back at the next start.
TEST(TotalsFile, WhatIsWrittenIsReadBack) {
  // The largest count the reader accepts, fifteen nines. The writer must clip to the same value:
  // one written above it would make the whole file unreadable at the next start.
  constexpr int64_t kBound = 999999999999999;
  struct Case {
    const char* name;
    int64_t requests;
    double responseTime;
    uint64_t bucketCount;
    int64_t wantRequests;
    double wantTime;
  };
  // 2^40 is 1099511627776, well within the bound, and comes back unchanged; 2^60 is cut to the
  // bound. For times the ceiling is 1e12, which infinity is cut to as well, while a negative one
  // and one that is no number become 0.
  const Case cases[] = {
      {"within", 12, 1.5, 3, 12, 1.5},
      {"2^40 words", int64_t{1} << 40, 1.5, uint64_t{1} << 40, int64_t{1} << 40, 1.5},
      {"beyond the bound", int64_t{1} << 60, 1e300, uint64_t{1} << 62, kBound, 1e12},
      {"negative", -5, -2.0, 0, 0, 0.0},
      {"not a number", 1, std::nan(""), 1, 1, 0.0},
      {"infinite", 1, HUGE_VAL, 1, 1, 1e12},
  };
  for (const auto& c : cases) {
    SavedServer s{"web1", 1, 2, {}};
    s.figures.figures.requests = c.requests;
    s.figures.figures.responseTime = c.responseTime;
    Histogram& h = s.figures.figures.duration;
    h.counts[0] = c.bucketCount;
    h.counts[1] = c.bucketCount;
    // Even for the largest case, twice 2^62 is 2^63, which an unsigned 64-bit integer still holds.
    h.count = 2 * c.bucketCount;
    h.sum = c.responseTime;
    std::string why;
    auto back = parseTotals(formatTotals({s}), &why);
    ASSERT_TRUE(back) << c.name << ": " << why;
    const Figures& f = (*back)[0].figures.figures;
    EXPECT_EQ(f.requests, c.wantRequests) << c.name;
    EXPECT_EQ(f.responseTime, c.wantTime) << c.name;
    // Clipping each slot alone would not do, as two slots at the bound add up to twice the bound.
    // For 2^62 the three expectations together require the first slot to take the whole bound and
    // the second to come back as 0, with the count equal to their sum.
    EXPECT_LE(f.duration.count, static_cast<uint64_t>(kBound)) << c.name;
    EXPECT_EQ(f.duration.count, f.duration.counts[0] + f.duration.counts[1]) << c.name;
    EXPECT_EQ(f.duration.counts[0], std::min<uint64_t>(c.bucketCount, kBound)) << c.name;
  }
}

class TotalsPath : public ::testing::Test {
 protected:
  std::string path() const { return dir.path() + "/data/totals"; }
  testing::TempAgentDir dir;
};

TEST_F(TotalsPath, SavedAndLoaded) {
  std::string why;
  // A first start has no file yet, and that has to be told from a file that cannot be used: the
  // result is present but empty.
  auto none = loadTotals(path(), &why);
  ASSERT_TRUE(none) << "an absent file is no totals yet: " << why;
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(saveTotals(path(), {sample("web1", 7)}, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask 077 covers all permissions of the group and of others, so even a single one of them
  // fails.
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the agent reads its totals";
  auto back = loadTotals(path(), &why);
  ASSERT_TRUE(back) << why;
  ASSERT_EQ(back->size(), 1u);
  expectSame((*back)[0].figures, sample("web1", 7).figures);
  // Replaced, not appended to; no temporary file left.
  ASSERT_TRUE(saveTotals(path(), {}, &why)) << why;
  back = loadTotals(path(), &why);
  ASSERT_TRUE(back) << why;
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(access((path() + ".XXXXXX").c_str(), F_OK), -1);
}

TEST_F(TotalsPath, ForeignFilesAreRefused) {
  std::string why;
  // The content is valid, so each refusal below comes from the kind of file and not from what is
  // in it.
  const std::string elsewhere = dir.write("elsewhere", formatTotals({sample("web1", 7)}));
  ASSERT_EQ(symlink(elsewhere.c_str(), path().c_str()), 0);
  EXPECT_FALSE(loadTotals(path(), &why)) << "a symbolic link";
  // Takes away the link and leaves its target, which the hard link then needs. The name must be
  // free each time, as symlink, link and mkdir all fail on one that exists.
  unlink(path().c_str());
  ASSERT_EQ(link(elsewhere.c_str(), path().c_str()), 0);
  EXPECT_FALSE(loadTotals(path(), &why)) << "a second name of another file";
  EXPECT_EQ(why, "has 2 links");
  unlink(path().c_str());
  ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
  EXPECT_FALSE(loadTotals(path(), &why)) << "a directory";
  EXPECT_EQ(why, "not a regular file");
}

// A member of the agent's group renames the totals away, lets the agent write newer ones and,
// while the agent is down, puts the old file back: refused, it would roll the totals back.
TEST_F(TotalsPath, AnOlderFilePutBackIsRefused) {
  std::string why;
  // This test needs root: it gives the directory to another group and then acts as a member of it.
  ASSERT_TRUE(saveTotals(path(), {sample("web1", 7)}, &why)) << why;
  const std::string data = dir.path() + "/data";
  // Lets the member pass through the outer directory; write access for the group is given only on
  // data.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(data.c_str(), 0, 65534), 0);
  // Renaming needs write permission on the directory, not on the file, so group write here is
  // enough to move a file that the member cannot read.
  ASSERT_EQ(chmod(data.c_str(), 02770), 0);
  // A child process does the rename, so the test itself stays root. The order is fixed: the groups
  // are set first and the user last, because after setuid the child may no longer change its
  // groups. It leaves by _exit, so that it does not run the exit handlers of the test program it
  // was forked from.
  auto asMember = [&](const std::string& from, const std::string& to) {
    pid_t child = fork();
    if (child == 0) {
      gid_t group = 65534;
      _exit(setgroups(1, &group) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                    rename(from.c_str(), to.c_str()) == 0
                ? 0
                : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as failed, like one that could not drop its rights or
    // rename the file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string aside = data + "/kept";
  ASSERT_TRUE(asMember(path(), aside));
  // The agent's next saves, a little later.
  struct stat st {};
  // Renaming keeps the modification time, so the file put aside still carries the time it was
  // written. With a time of 100 the wait ends at 102, so the rename back lies clearly after the
  // writing.
  ASSERT_EQ(stat(aside.c_str(), &st), 0);
  ASSERT_TRUE(testing::eventually([&] { return time(nullptr) > st.st_mtim.tv_sec + 1; },
                                  std::chrono::seconds(5)));
  ASSERT_TRUE(saveTotals(path(), {sample("web1", 7), sample("web2", 8)}, &why)) << why;
  // The file the agent has just written must still be accepted, or the check would throw away good
  // totals at each start.
  auto newest = loadTotals(path(), &why);
  ASSERT_TRUE(newest) << "the agent's own file: " << why;
  // Two servers show that this is the newer file, as the one put aside holds a single server.
  EXPECT_EQ(newest->size(), 2u);
  ASSERT_TRUE(asMember(aside, path()));
  EXPECT_FALSE(loadTotals(path(), &why));
  EXPECT_NE(why.find("renamed or changed after it was written"), std::string::npos) << why;
}

// A reading of counts for site 0 and both its categories, as a flush leaves them.
BucketReading reading(int requests) {
  BucketReading r;
  r.data = testing::countsFor(requests, 0, requests, 0, requests);
  r.category = true;
  // The second category gets half the requests and one error for each reading, whatever its size,
  // so after two readings its errors must be 2.
  r.data.categoryCounters[0][1].requests = requests / 2;
  r.data.categoryCounters[0][1].errors = 1;
  // For 10 requests this makes 2.5 seconds, given only in the first category; the restore test
  // expects the same 2.5 in the server's figures.
  r.data.categoryCounters[0][0].responseTime = 0.25 * requests;
  r.global = r.site = true;
  return r;
}

TEST(TotalsRestore, ContinuesWhereTheSavedTotalsEnded) {
  ConfigInfo config;
  // One site with two categories, matching the indexes the readings fill in.
  buildConfigBlock(parseConfig("sites:\n  - name: a.example\n    categories:\n"
                               "      - {name: c0, patterns: [\"/x*\"]}\n"
                               "      - {name: c1, patterns: [\"/y*\"]}\n",
                               "f"),
                   config);
  ServerTotals before(1);
  before.absorb(0, reading(10), config);
  // Saved, read back and restored into the totals of the next agent run.
  std::string why;
  // The totals pass through the text and back, as in a real restart, so a figure lost by the
  // writer shows here as well as one lost by restore.
  auto saved = parseTotals(formatTotals({{"web1", 1, 2, before.figures()}}), &why);
  ASSERT_TRUE(saved) << why;
  ServerTotals after(1);
  after.restore((*saved)[0].figures);
  expectSame(after.figures(), before.figures());
  // Fixed numbers stand beside the comparison because two totals that are wrong in the same way
  // would still be equal.
  EXPECT_EQ(after.figures().figures.requests, 10);
  EXPECT_DOUBLE_EQ(after.figures().figures.responseTime, 2.5);
  // The next consumption adds on as it would have in the first run.
  before.absorb(0, reading(4), config);
  after.absorb(0, reading(4), config);
  expectSame(after.figures(), before.figures());
  // One error from the restored reading and one from the new one. A restored value that was
  // overwritten would leave 1.
  EXPECT_EQ(after.figures().sites[0].categories[1].figures.errors, 2);
}

// The same reading with an extension bucket: classes, durations and levels at every level.
BucketReading withExtension(int requests) {
  BucketReading r = reading(requests);
  r.extension = std::make_unique<ExtensionBucket>();
  ExtensionBucket& e = *r.extension;
  // The index is the status class less one: the entry here comes out as status2xx and index 4
  // below as status5xx. The durations are in nanoseconds, here 2 ms for each request, and become
  // seconds in the figures.
  e.global.responses[1] = static_cast<uint64_t>(requests);
  e.global.duration.counts[4] = static_cast<uint64_t>(requests);
  e.global.duration.sumNanos = static_cast<uint64_t>(requests) * 2'000'000;
  e.global.inFlight = 3;
  e.sites[0].responses[kOtherStatus] = 1;
  // The site's numbers deliberately do not match those of its categories, 2 durations here against
  // 1 in the second category, so a site figure summed from below would differ.
  e.sites[0].duration.counts[9] = 2;
  e.sites[0].duration.sumNanos = 150'000'000;
  e.categories[0][1].responses[4] = 2;
  e.categories[0][1].duration.counts[kHistogramBuckets] = 1;
  e.categories[0][1].duration.sumNanos = 90'000'000'000;
  return r;
}

TEST(TotalsRestore, TheExtensionsFiguresContinueAndTheSitesAreNotSummedFromBelow) {
  ConfigInfo config;
  buildConfigBlock(parseConfig("sites:\n  - name: a.example\n    categories:\n"
                               "      - {name: c0, patterns: [\"/x*\"]}\n"
                               "      - {name: c1, patterns: [\"/y*\"]}\n",
                               "f"),
                   config);
  ServerTotals before(1);
  EXPECT_EQ(before.absorb(0, withExtension(10), config), "");
  std::string why;
  auto saved = parseTotals(formatTotals({{"web1", 1, 2, before.figures()}}), &why);
  ASSERT_TRUE(saved) << why;
  ServerTotals after(1);
  after.restore((*saved)[0].figures);
  before.absorb(0, withExtension(4), config);
  after.absorb(0, withExtension(4), config);
  // expectSame passes over levels, so the in-flight count needs its own check below. Both readings
  // say 3, and the result must be 3 and not 6.
  const ServerFigures a = after.figures();
  const ServerFigures b = before.figures();
  expectSame(a, b);
  expectSameHistogram(a.figures.duration, b.figures.duration, "server");
  EXPECT_EQ(a.figures.status2xx, 14);
  EXPECT_EQ(a.figures.inFlight, 3) << "a level comes from the reading, not the file";
  EXPECT_EQ(a.sites[0].figures.statusOther, 2);
  // Two readings of 2 each make 4; adding up the categories would give 2.
  EXPECT_EQ(a.sites[0].figures.duration.count, 4u) << "the site's own, not its categories'";
  EXPECT_EQ(a.sites[0].categories[1].figures.status5xx, 4);
  EXPECT_EQ(a.sites[0].categories[1].figures.duration.counts[kHistogramBuckets], 2u);
  // Twice 90 seconds, one half from the saved file and the other from the new reading.
  EXPECT_DOUBLE_EQ(a.sites[0].categories[1].figures.duration.sum, 180);
}

}  // namespace
}  // namespace vostrel::agent
