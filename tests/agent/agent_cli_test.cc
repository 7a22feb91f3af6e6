// agent_cli_test.cc -- the command line: check, apply, servers, show, watch
// and run, with their exit statuses and error texts, against real segments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/run/root_setup.h"
#include "agent/run/run_command.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

// One site, one category and one pattern, with a flush interval of 4. The summary line expected
// from `check` and the names looked for in `show` and `watch` come from this text, so changing it
// changes those expectations too.
constexpr const char* kConfig =
    "flush_interval: 4\nsites:\n  - name: www.example.com\n    categories:\n"
    "      - name: images\n        patterns: [\"/img/*\"]\n";

// A path that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture object for each test, so the agent directory, and the fake
// servers registered in it, are not shared between tests.
class CliTest : public ::testing::Test {
 protected:
  Output vostrel(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    // emplace adds the variable only when it is absent, so a test that passes its own
    // VOSTREL_AGENT_DIR keeps it.
    env.emplace("VOSTREL_AGENT_DIR", dir.path());
    return runVostrel(args, env);
  }
  // An API address where no daemon answers.
  std::string nobody = "127.0.0.1:" + std::to_string(freePort());
  // The fake servers and daemons are locals of the test bodies. They are destroyed before the
  // fixture, so the directory object outlives everything that was given its path.
  TempAgentDir dir;
};

TEST_F(CliTest, CheckValidatesWithoutPublishing) {
  // The server is here only to show that `check` leaves it alone: its configVersion must still be
  // -1, the value it has before anything is published.
  FakeServer fake(dir.path(), 1);
  std::string good = dir.write("good.yaml", kConfig);
  Output ok = vostrel({"check", good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, good + ": valid: 1 sites, 1 categories, 1 patterns, flush_interval 4 s\n");
  EXPECT_EQ(fake.config().configVersion, -1);
  // The long name stands on the third line of the text, and 130 characters are 3 over the limit of
  // 127, hence ":3:" in the expected message.
  std::string bad =
      dir.write("bad.yaml", "sites:\n  - name: a\n  - name: " + std::string(130, 'x') + "\n");
  Output fail = vostrel({"check", bad});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.err, bad + ":3: site name \"" + std::string(130, 'x') +
                          "\" has 130 characters (at most 127)\n");
  // A missing argument is a usage error with status 2; a file that was read and found wrong gives
  // status 1.
  EXPECT_EQ(vostrel({"check"}).status, 2);
}

// A file with nothing in it is most likely a mistake (a wrong path, an editor that saved
// nothing): said so, unless the user means it.
TEST_F(CliTest, CheckRefusesAnEmptyFileUnlessAllowed) {
  // Zero bytes and a text of comments and blank lines must be treated alike, since neither holds a
  // setting. The trace shows which of the two failed.
  for (const char* text : {"", "# sites come later\n\n"}) {
    SCOPED_TRACE(text);
    const std::string empty = dir.write("empty.yaml", text);
    Output refused = vostrel({"check", empty});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, empty +
                               ": empty: no settings and no sites (only blanks and comments); "
                               "the agent would publish nothing. Give --allow-empty if that "
                               "is meant\n");
    // --allow-empty changes the verdict, not the values: with nothing set, the flush interval
    // printed is the default of 60 s.
    Output allowed = vostrel({"check", "--allow-empty", empty});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, empty +
                               ": valid: 0 sites, 0 categories, 0 patterns, flush_interval "
                               "60 s\n");
  }
  // Every mistake, each with its line, on standard error.
  const std::string two = dir.write("two.yaml", "sites:\n\t- name: a\n  - name: b/c\n");
  Output both = vostrel({"check", two});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find(two + ":2: a tab in the indentation"), std::string::npos) << both.err;
}

// The version counts below tell who received what: -1 means nothing was published to that server,
// 1 means one publication.
TEST_F(CliTest, ApplyPublishesIntoEveryServerOrOne) {
  FakeServer a(dir.path(), 1);
  FakeServer b(dir.path(), 2);
  std::string bad = dir.write("bad.yaml", "flush_interval: -1\n");
  // The file is refused before anything is written, so the server keeps version -1 instead of
  // receiving the part that could be used.
  Output refused = vostrel({"apply", bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(bad + ":1: flush_interval"), std::string::npos) << refused.err;
  EXPECT_EQ(a.config().configVersion, -1);  // nothing from a file that fails

  std::string good = dir.write("good.yaml", kConfig);
  // --server takes a pid and limits the publication to that one server: b goes from -1 to 1 while
  // a stays at -1.
  Output one = vostrel({"apply", good, "--server", std::to_string(b.pid())});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(b.config().configVersion, 1);
  EXPECT_EQ(a.config().configVersion, -1);
  // The category's name is stored in the member called `reserved`, so that is where a published
  // name has to be looked for.
  EXPECT_STREQ(b.config().siteCategories[0][0].reserved, "images");

  // Applying the same file to all servers reaches a for the first time. Since b already holds this
  // content, its version stays at 1 and the output says so for its pid.
  Output all = vostrel({"apply", good});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(a.config().configVersion, 1);
  EXPECT_EQ(b.config().configVersion, 1);  // already carried it
  EXPECT_NE(all.out.find("server " + std::to_string(b.pid()) + ": already carries"),
            std::string::npos)
      << all.out;

  // A well-formed pid that matches no measured server is a failure with status 1, not a usage
  // error with status 2.
  Output missing = vostrel({"apply", good, "--server", "999999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no measured server with pid 999999"), std::string::npos);
}

TEST_F(CliTest, ServersListsStatesStraightFromTheSegments) {
  FakeServer alive(dir.path(), 2, "*:80,*:443");
  FakeServer stopped(dir.path(), 1);
  FakeServer withdrawn(dir.path(), 1);
  // Both changes are made before the command runs, because `--direct` reports the state it finds
  // in the segments at that moment.
  stopped.stop();
  withdrawn.markWithdrawn();
  // No daemon runs in this test. `--direct` makes the command read the segments itself, which the
  // "source" field confirms.
  Output out = vostrel({"servers", "--json", "--direct"});
  ASSERT_EQ(out.status, 0) << out.err;
  json j = json::parse(out.out);
  EXPECT_EQ(j["source"], "segments");
  // Indexed by pid so that the test does not depend on the order in which the servers are listed.
  std::map<int, json> byPid;
  for (const auto& s : j["servers"]) byPid[s["pid"].get<int>()] = s;
  // Must stop the test on a wrong count: operator[] below would add an empty entry for a missing
  // pid and blur the reason for the failure.
  ASSERT_EQ(byPid.size(), 3u);
  EXPECT_EQ(byPid[alive.pid()]["state"], "alive");
  EXPECT_EQ(byPid[alive.pid()]["buckets"], 2);
  EXPECT_EQ(byPid[alive.pid()]["shmid"], alive.shmid());
  EXPECT_EQ(byPid[alive.pid()]["config_version"], -1);
  // The fake server was given "*:80,*:443" as one string; the JSON output splits it at the comma
  // into two entries, while the table prints it whole.
  EXPECT_EQ(byPid[alive.pid()]["endpoints"].size(), 2u);
  EXPECT_EQ(byPid[stopped.pid()]["state"], "stopped");
  EXPECT_EQ(byPid[withdrawn.pid()]["state"], "withdrawn");
  Output table = vostrel({"servers", "--direct"});
  EXPECT_NE(table.out.find(std::to_string(alive.pid()) + "  "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("*:80,*:443"), std::string::npos) << table.out;
}

TEST_F(CliTest, ShowDirectReadsTheSegmentsWithoutConsuming) {
  FakeServer fake(dir.path(), 2);
  // Applied before the flushes so that the segment itself carries the site and category names;
  // with `--direct` there is no other source for them.
  ASSERT_EQ(vostrel({"apply", dir.write("c.yaml", kConfig)}).status, 0);
  // The expected values show how the arguments are used: 5 requests in all, 4 of them for the
  // first site and 3 of those in its first category. Bucket 1 adds 2 to the overall count only, so
  // the totals are 5 + 2 = 7, 4 and 3.
  fake.flush(0, countsFor(5, 0, 4, 0, 3));
  fake.flush(1, countsFor(2));
  Output out = vostrel({"show", "--json", "--direct"});
  ASSERT_EQ(out.status, 0) << out.err;
  json s = json::parse(out.out)["servers"][0];
  EXPECT_EQ(s["totals"]["requests"], 7);
  EXPECT_EQ(s["sites"][0]["site"], "www.example.com");
  EXPECT_EQ(s["sites"][0]["totals"]["requests"], 4);
  EXPECT_EQ(s["sites"][0]["categories"][0]["totals"]["requests"], 3);
  // The daemon test waits for globalUpdated to become 0 as the sign of consumption. Here the flag
  // must still be 1 and the 5 requests still in the bucket, or `show --direct` would take counts
  // away from the daemon.
  EXPECT_EQ(fake.bucket(0).globalUpdated, 1);  // nothing consumed
  EXPECT_EQ(fake.bucket(0).globalCounters.requests, 5);
  Output table = vostrel({"show", "--direct"});
  EXPECT_NE(table.out.find("read from the segments (--direct)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  www.example.com"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("    images"), std::string::npos) << table.out;
  // Pid 1 is a running process but not a measured server, so it must be refused as unknown.
  Output none = vostrel({"show", "--server", "1", "--direct"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no measured server with pid 1"), std::string::npos);
}

TEST_F(CliTest, ShowAndWatchAskARunningDaemon) {
  FakeServer fake(dir.path(), 1);
  AgentProcess agent(dir.path(), {"--config", dir.write("c.yaml", kConfig), "--interval", "0.2"});
  // The daemon is a process of its own; asking its API before it is ready would fail for reasons
  // that have nothing to do with `show`.
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  fake.flush(0, countsFor(3));
  // Polled because the daemon collects at its own pace. Without this wait `show` could answer
  // before the 3 requests have been taken in.
  ASSERT_TRUE(eventually([&] { return fake.bucket(0).globalUpdated == 0; }));  // consumed
  Output out = vostrel({"show", "--json", "--api", agent.listen()});
  ASSERT_EQ(out.status, 0) << out.err;
  json j = json::parse(out.out);
  EXPECT_EQ(j["source"], "agent");
  EXPECT_EQ(j["servers"][0]["totals"]["requests"], 3);
  // --count 2 makes `watch` end by itself; without a limit this call would not return. Two
  // drawings mean the head text must be found twice, the second search starting one character
  // after the first match.
  Output watch = vostrel({"watch", "--api", agent.listen(), "--every", "0.2", "--count", "2"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  std::size_t first = watch.out.find("vostrel watch");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(watch.out.find("vostrel watch", first + 1), std::string::npos) << watch.out;
  EXPECT_NE(watch.out.find("server apache:*:8080  pid " + std::to_string(fake.pid())),
            std::string::npos)
      << watch.out;
}

// `vostrel watch` in a real terminal (tmux on a server socket of its own): each line fits the
// terminal's width, the columns kept in a narrow one are the most needed, a resize redraws, v
// switches the view and q quits.
class WatchTerminal {
 public:
  // The socket name joins the test's pid with the size, so 80x40, 200x40 and 80x10 each get a
  // separate tmux server. Two objects of the same size in one process would share a name, and the
  // first destructor would end both.
  WatchTerminal(const std::string& agentDir, int columns, int rows = 40)
      : socket_("vostrel-watch-" + std::to_string(getpid()) + "-" + std::to_string(columns) + "x" +
                std::to_string(rows)) {
    // The agent directory is set through `env` within the command, so it does not depend on the
    // environment tmux hands to the session. `--direct` makes a daemon unnecessary.
    const std::string command =
        "env VOSTREL_AGENT_DIR=" + agentDir + " " + VOSTREL_BINARY + " watch --direct --every 0.3";
    // -d keeps the session detached, since the test has no terminal of its own, and -x and -y then
    // decide its size. Only an exit status of 0 counts as started.
    started_ = tmux({"new-session", "-d", "-s", "w", "-x", std::to_string(columns), "-y",
                     std::to_string(rows), command}) == 0;
  }
  // Runs on early returns too, so a failed ASSERT does not leave a tmux server and its `watch`
  // behind.
  ~WatchTerminal() { tmux({"kill-server"}); }
  bool started() const { return started_; }
  // The screen, wrapped lines joined: a line longer than the terminal shows as such.
  std::string screen() const {
    const std::string out = dir_ + "/screen";
    // -p sends the screen's text to standard output, which tmux() redirects into the file; the
    // shell empties that file first, so an earlier capture does not show through.
    tmux({"capture-pane", "-p", "-J", "-t", "w"}, out);
    return slurp(out);
  }
  // Polls, because `watch` redraws in its own time after a key or a resize.
  bool shows(const std::string& text) const {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  }
  // One capture without the text is enough, and an empty capture has no text either. Call it after
  // shows() has seen something of the new view, as the tests do.
  bool hides(const std::string& text) const {
    return eventually([&] { return screen().find(text) == std::string::npos; });
  }
  void keys(const std::string& keys) const { tmux({"send-keys", "-t", "w", keys}); }
  // The height is fixed at 40, the constructor's default, so only the width changes for a terminal
  // made with that default.
  void resize(int columns) const {
    tmux({"resize-window", "-t", "w", "-x", std::to_string(columns), "-y", "40"});
  }
  // The session holds nothing but `watch`, so tmux closes it when the program exits and
  // has-session then reports a failure.
  bool ended() const {
    return eventually([&] { return tmux({"has-session", "-t", "w"}) != 0; });
  }

 private:
  // Builds one shell line with each argument in single quotes, which keeps the spaces in the
  // `watch` command together. An argument must therefore contain no single quote. The result is 0
  // only when tmux succeeded.
  int tmux(const std::vector<std::string>& args, const std::string& out = "/dev/null") const {
    std::string line = "tmux -L " + socket_;
    for (const auto& a : args) line += " '" + a + "'";
    return std::system((line + " >" + out + " 2>/dev/null").c_str());
  }
  std::string socket_;
  std::string dir_ = ::testing::TempDir();
  bool started_ = false;
};

// Every line of the screen at most `columns` long; the head line's columns.
void expectFits(const std::string& screen, int columns, const char* what) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    // size() counts bytes, which equals columns only while the output is plain ASCII; a multi-byte
    // character would count more than once.
    EXPECT_LE(line.size(), static_cast<std::size_t>(columns)) << what << ": [" << line << "]\n"
                                                              << screen;
  }
}

TEST_F(CliTest, WatchFitsTheTerminalAndTakesKeys) {
  // Without tmux the test is skipped, not failed, as the machine then has no terminal to draw in.
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is needed";
  FakeServer fake(dir.path(), 1);
  ASSERT_EQ(vostrel({"apply", dir.write("c.yaml", kConfig)}).status, 0);
  fake.flush(0, countsFor(12, 0, 9, 0, 4));

  WatchTerminal narrow(dir.path(), 80);
  ASSERT_TRUE(narrow.started());
  // The four leading spaces are the indentation of a category row. Waiting for it makes sure a
  // full table has been drawn before the single capture that the next checks share.
  ASSERT_TRUE(narrow.shows("    images")) << narrow.screen();
  std::string screen = narrow.screen();
  expectFits(screen, 80, "80 columns");
  for (const char* kept : {"REQUESTS", "REQ/S", "ERR", "5XX", "P95", "MEAN RT"}) {
    EXPECT_NE(screen.find(kept), std::string::npos) << kept << "\n" << screen;
  }
  // Searched for in the whole screen and not only in the head line, so these words must not appear
  // in the footer either.
  for (const char* dropped : {"ABORT", "PEND", "3XX", "P50"}) {
    EXPECT_EQ(screen.find(dropped), std::string::npos) << dropped << "\n" << screen;
  }
  // When columns are left out the footer says how many of the 16 fit; the 200-column check below
  // relies on this text being absent when nothing is dropped.
  EXPECT_NE(screen.find(" of 16 columns fit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("view: categories\nv: next view  q: quit"), std::string::npos) << screen;
  // The server's row: its name and its 12 requests on one line.
  std::istringstream rows(screen);
  std::string line;
  bool all = false;
  while (std::getline(rows, line)) {
    // The spaces around 12 keep numbers such as 112 or 120 from matching.
    if (line.starts_with("(all)")) all = line.find(" 12 ") != std::string::npos;
  }
  EXPECT_TRUE(all) << screen;

  // v: sites without their categories, then the servers alone, then everything again.
  narrow.keys("v");
  // In each view the new label is awaited first and the vanished rows second, so hides() is not
  // satisfied by a screen caught before the switch.
  EXPECT_TRUE(narrow.shows("view: sites")) << narrow.screen();
  EXPECT_TRUE(narrow.hides("    images")) << narrow.screen();
  EXPECT_NE(narrow.screen().find("  www.example.com"), std::string::npos) << narrow.screen();
  narrow.keys("v");
  EXPECT_TRUE(narrow.shows("view: servers")) << narrow.screen();
  EXPECT_TRUE(narrow.hides("  www.example.com")) << narrow.screen();
  // The third key returns to the view with categories, so the cycle has three steps.
  narrow.keys("v");
  EXPECT_TRUE(narrow.shows("    images")) << narrow.screen();

  // Wider: more columns, still within the width.
  narrow.resize(120);
  // P50 was among the columns dropped at 80, so its appearance proves the table was redrawn for
  // the new width before the capture below is measured.
  EXPECT_TRUE(narrow.shows("P50")) << narrow.screen();
  expectFits(narrow.screen(), 120, "resized to 120 columns");
  narrow.keys("q");
  EXPECT_TRUE(narrow.ended()) << narrow.screen();

  WatchTerminal wide(dir.path(), 200);
  ASSERT_TRUE(wide.started());
  ASSERT_TRUE(wide.shows("    images")) << wide.screen();
  screen = wide.screen();
  expectFits(screen, 200, "200 columns");
  for (const char* every : {"REQUESTS", "REQ/S", "IN", "OUT", "3XX", "4XX", "5XX", "ERR", "ABORT",
                            "OPEN", "PEND", "MEAN RT", "P50", "P95", "P99"}) {
    EXPECT_NE(screen.find(every), std::string::npos) << every << "\n" << screen;
  }
  EXPECT_EQ(screen.find(" columns"), std::string::npos) << "nothing dropped\n" << screen;
  wide.keys("q");
  EXPECT_TRUE(wide.ended()) << wide.screen();

  // Ten rows: the head stays on the first line, what does not fit is counted, not scrolled.
  WatchTerminal low(dir.path(), 80, 10);
  ASSERT_TRUE(low.started());
  // This footer appears only when rows had to be left out, so it also tells that the cut table is
  // complete on the screen.
  ASSERT_TRUE(low.shows("more lines: a taller terminal or v shows them")) << low.screen();
  screen = low.screen();
  // Had the output scrolled, the head line would have left the top and the capture would begin
  // with some later row.
  EXPECT_TRUE(screen.starts_with("vostrel watch  ")) << screen;
  EXPECT_EQ(screen.find("    images"), std::string::npos) << screen;
  low.keys("q");
  EXPECT_TRUE(low.ended()) << low.screen();
}

// `vostrel run` with /usr/bin/env as the server: what it would start with. Such a command
// never registers, so these run with no wait: exec'ed in place, as `vostrel run` always did.
class RunTest : public CliTest {
 protected:
  // Hides the base version for the tests of this fixture, adds the zero wait and passes on to the
  // base, which adds the agent directory.
  Output vostrel(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    env.emplace("VOSTREL_RUN_WAIT", "0");
    return CliTest::vostrel(args, env);
  }
  // The base class is built first, so `dir` can be used here. An empty file will do as the shim:
  // the dynamic loader complains on standard error about a preload it cannot load and still starts
  // the program.
  RunTest() {
    root = dir.path() + "/root";
    mkdir(root.c_str(), 0755);
    shim = dir.write("libfake_vo_hx.so", "");
  }
  std::map<std::string, std::string> environmentOf(const Output& out) {
    std::map<std::string, std::string> env;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
      // Splits at the first '=', so a value may contain more of them. Lines without one are
      // skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
  std::string root, shim;
};

TEST_F(RunTest, SetsThePreloadAndTheServersEnvironment) {
  // LD_PRELOAD starts out empty, so the result must be the shim's path alone, without a separating
  // colon.
  Output out = vostrel({"run", "--family", "apache2", "--root", root, "--mpm", "worker", "--shim",
                        shim, "--", "/usr/bin/env"},
                       {{"LD_PRELOAD", ""}});
  ASSERT_EQ(out.status, 0) << out.err;
  auto env = environmentOf(out);
  EXPECT_EQ(env["LD_PRELOAD"], shim);
  EXPECT_EQ(env["WEB_SERVER"], "apache");
  // The root is handed on with exactly one slash at its end: it is added here, and not doubled in
  // the second run, where the argument already has it.
  EXPECT_EQ(env["WEB_SERVER_ROOT"], root + "/");
  EXPECT_EQ(env["VOSTREL_AGENT_DIR"], dir.path());
  // The fixture made only the root directory, so `run` has to create logs/ itself before writing
  // the MPM name.
  EXPECT_EQ(slurp(root + "/logs/.vostrel_info"), "worker\n");

  // The shim comes from VOSTREL_SHIM instead of the option here, and a preload that was already
  // set is kept behind it after a colon.
  Output netscape =
      vostrel({"run", "--family", "netscape", "--root", root + "/", "--", "/usr/bin/env"},
              {{"VOSTREL_SHIM", shim}, {"LD_PRELOAD", "/other.so"}});
  ASSERT_EQ(netscape.status, 0) << netscape.err;
  env = environmentOf(netscape);
  EXPECT_EQ(env["LD_PRELOAD"], shim + ":/other.so");
  EXPECT_EQ(env["WEB_SERVER"], "netscape");
  EXPECT_EQ(env["WEB_SERVER_ROOT"], root + "/");
}

TEST_F(RunTest, IbmHttpServerGetsItsOwnReadingAndOnlyWithApache) {
  Output ibm = vostrel({"run", "--family", "apache2", "--ibm", "--root", root, "--mpm", "prefork",
                        "--shim", shim, "--", "/usr/bin/env"});
  ASSERT_EQ(ibm.status, 0) << ibm.err;
  EXPECT_EQ(environmentOf(ibm)["WEB_SERVER"], "ibm_apache");

  // The family is valid and so is the shim; only the combination is wrong, which makes it a usage
  // error with status 2.
  Output refused = vostrel(
      {"run", "--family", "netscape", "--ibm", "--root", root, "--shim", shim, "--", "/bin/true"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--ibm"), std::string::npos) << refused.err;
}

TEST_F(RunTest, WritesTheEndpointsOfAnIplanet6Server) {
  mkdir((root + "/config").c_str(), 0755);
  // The presence of config/server.xml is what makes a netscape root count as iPlanet 6; the
  // failure cases below show that a root without it refuses --endpoint.
  std::ofstream(root + "/config/server.xml") << "<server/>\n";
  Output out = vostrel({"run", "--family", "netscape", "--root", root, "--shim", shim, "--endpoint",
                        "web#127.0.0.1:8080", "--endpoint", "on#*:8443", "--endpoint", "0.0.0.0:81",
                        "--", "/bin/true"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(slurp(root + "/logs/.vostrel_info"), "web#127.0.0.1:8080\non#*:8443\nweb#0.0.0.0:81\n");
}

TEST_F(RunTest, DetectsTheMpmOfAnApacheCommand) {
  std::string bin = dir.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  std::string apache2 = bin + "/apache2";
  // Names its MPM only when given its configuration, as Debian's apache2 does.
  std::ofstream(apache2) << "#!/bin/sh\nif [ \"$*\" = '-f /conf/httpd.conf -D X -V' ]; then\n"
                            "  echo 'Server version: Apache/2.4'\n  echo 'Server MPM:     Event'\n"
                            "  exit 0\nfi\necho started \"$@\"\n";
  chmod(apache2.c_str(), 0755);
  Output out = vostrel({"run", "--family", "apache2", "--root", root, "--shim", shim, "--", apache2,
                        "-f", "/conf/httpd.conf", "-k", "start", "-D", "X"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The real start gets its arguments unchanged, "-k start" included; the shortened list is for
  // the probe alone.
  EXPECT_EQ(out.out, "started -f /conf/httpd.conf -k start -D X\n");
  EXPECT_EQ(slurp(root + "/logs/.vostrel_info"), "event\n");
}

// `error` is a part of the expected text, not the whole message, and `what` only labels a failing
// case.
struct RunFailure {
  const char* what;
  std::vector<std::string> args;  // after "run"
  int status;
  std::string error;
};

TEST_F(RunTest, FailuresSayWhatAndWhere) {
  mkdir((dir.path() + "/ipl").c_str(), 0755);
  mkdir((dir.path() + "/ipl/config").c_str(), 0755);
  std::ofstream(dir.path() + "/ipl/config/server.xml") << "<server/>\n";
  // Status 2 marks a command line that cannot be right, status 1 something absent on the disk: the
  // root, the shim or the command. The first two cases give no --shim, so their messages must not
  // depend on one being found. In "mpm unknown" the command is /bin/true, which prints nothing an
  // MPM could be read from.
  const std::vector<RunFailure> cases = {
      {"unknown family", {"--family", "iis", "--root", root, "--", "/bin/true"}, 2, "--family"},
      {"no root", {"--family", "apache", "--", "/bin/true"}, 2, "--root is required"},
      {"no command",
       {"--family", "apache", "--root", root, "--shim", shim},
       2,
       "no command given after --"},
      {"root missing",
       {"--family", "apache", "--root", root + "/none", "--shim", shim, "--", "/bin/true"},
       1,
       root + "/none: not a directory"},
      {"shim missing",
       {"--family", "apache", "--root", root, "--shim", "/no/shim.so", "--", "/bin/true"},
       1,
       "--shim /no/shim.so: no such file"},
      {"mpm unknown",
       {"--family", "apache2", "--root", root, "--shim", shim, "--", "/bin/true"},
       2,
       "give --mpm NAME"},
      {"bad endpoint",
       {"--family", "netscape", "--root", dir.path() + "/ipl", "--shim", shim, "--endpoint",
        "ssl#1.2.3.4:99", "--", "/bin/true"},
       2,
       "--endpoint ssl#1.2.3.4:99: expected [on|web]#ADDRESS:PORT"},
      {"iplanet without endpoints",
       {"--family", "netscape", "--root", dir.path() + "/ipl", "--shim", shim, "--", "/bin/true"},
       2,
       "an iPlanet 6 server needs --endpoint"},
      {"endpoint for iplanet 4",
       {"--family", "netscape", "--root", root, "--shim", shim, "--endpoint", "web#1.2.3.4:80",
        "--", "/bin/true"},
       2,
       "--endpoint is for iPlanet 6 servers"},
      {"command missing",
       {"--family", "apache", "--root", root, "--shim", shim, "--", "/no/httpd"},
       1,
       "cannot run /no/httpd: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output out = vostrel(args);
    EXPECT_EQ(out.status, c.status) << c.what << "\n" << out.err;
    // Both checks are EXPECTs, so one wrong case does not hide the ones after it.
    EXPECT_NE(out.err.find(c.error), std::string::npos) << c.what << "\n" << out.err;
  }
}

TEST(ShimLookupTest, BesideTheBinaryInstalledOrInTheBuildTree) {
  TempAgentDir tree;
  auto touch = [&](const std::string& relative) {
    std::string path = tree.path() + "/" + relative;
    // Creates the parent directories one level at a time, starting below the temporary directory:
    // usr/bin/vostrel makes usr, then usr/bin. mkdir failing on a directory that exists is
    // expected.
    for (std::size_t slash = path.find('/', tree.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(path) << "";
    return path;
  };
  std::string installed = touch("usr/lib/vostrel/libnes_vo_hx.so");
  std::string built = touch("build/shim/libapache2_vo_hx.so");
  // The binaries are empty, but their directories matter: a path such as build/agent/../lib
  // resolves only if build/agent exists.
  touch("usr/bin/vostrel");
  touch("build/agent/vostrel");
  std::string why;
  // The expected path has no ".." in it, so the result must come back in its plain form although
  // the search starts from usr/bin.
  EXPECT_EQ(
      agent::findShim(agent::ServerFamily::kNetscape, "", tree.path() + "/usr/bin/vostrel", &why),
      installed);
  EXPECT_EQ(agent::findShim(agent::ServerFamily::kApache2, "", tree.path() + "/build/agent/vostrel",
                            &why),
            built);
  // Only the apache2 library was built, and it must not be taken for the apache one. The result is
  // empty and `why` lists the paths tried.
  EXPECT_EQ(
      agent::findShim(agent::ServerFamily::kApache, "", tree.path() + "/build/agent/vostrel", &why),
      "");
  EXPECT_NE(why.find("cannot find libapache_vo_hx.so (tried " + tree.path() +
                     "/build/agent/../lib/vostrel/libapache_vo_hx.so"),
            std::string::npos)
      << why;
  // A path given explicitly wins over the search: it is returned although it names another
  // family's library and the binary's directory does not exist.
  EXPECT_EQ(agent::findShim(agent::ServerFamily::kApache, installed, "/nowhere/vostrel", &why),
            installed);
}

TEST(RunTextTest, EndpointLinesAndMpmNames) {
  // nullopt means refused. A bare ADDRESS:PORT gets the web# prefix; an unknown prefix, an empty
  // address or port, a space, a port above 65535 or letters after the digits are refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> endpoints = {
      {"on#10.1.2.3:443", "on#10.1.2.3:443"},
      {"web#*:80", "web#*:80"},
      {"*:8080", "web#*:8080"},
      {"ssl#*:443", std::nullopt},
      {"on#*:", std::nullopt},
      {"on#:443", std::nullopt},
      {"web#a b:80", std::nullopt},
      {"web#*:99999", std::nullopt},
      {"web#*:8x", std::nullopt}};
  for (const auto& [text, line] : endpoints) EXPECT_EQ(agent::endpointLine(text), line) << text;
  // The name is cut out of its own line, without the padding before it or the line after it, and
  // turned to lower case. Output without such a line gives an empty name, not an error.
  EXPECT_EQ(agent::mpmFromVersionOutput("Server version: Apache/2.4.57\nServer MPM:     prefork\n"
                                        "  threaded:     no\n"),
            "prefork");
  EXPECT_EQ(agent::mpmFromVersionOutput("Server MPM: Worker\n"), "worker");
  EXPECT_EQ(agent::mpmFromVersionOutput("Server version: Apache/1.3\n"), "");
}

}  // namespace
}  // namespace vostrel::testing
