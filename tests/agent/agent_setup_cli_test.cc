// agent_setup_cli_test.cc -- the set-up and failure commands as an administrator meets them:
// `enable`/`disable` writing and removing a unit's drop-in in a temporary tree, `run` starting
// Debian's real apache2 and waiting until it is metered or saying why not, `doctor` on a
// measured server and on a process without the shim, and a direct `show` by a user outside
// the agent's group.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/agent/agent_process.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

// Runs the vostrel binary as an administrator would and judges it by exit status, messages and the
// files it leaves. The enable tests work inside a temporary --root tree. The Apache tests start a
// real server through the ApacheRunTest fixture: run() builds the arguments, Background holds the
// process so its messages can be polled, and the server's pid file tells which process to examine
// or stop. The last tests let the user nobody read files closed to it. Servers and agents act in
// their own time, so their effects are awaited with eventually(), and the tests that need root or
// installed programs are skipped without them.
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// A missing file reads as an empty string, so a caller may poll a file that has not been created
// yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow links, so a dangling symlink left behind still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// ---- enable / disable -------------------------------------------------------------------

struct DropInCase {
  const char* server;
  const char* unit;
  const char* shimName;  // the library the drop-in must preload
  std::string lines;     // what follows LD_PRELOAD
};

TEST(EnableTest, WritesExactlyTheDropInAndDisableRemovesIt) {
  TempAgentDir tree;
  const std::string agentDir = "/var/lib/vostrel";
  const std::vector<DropInCase> cases = {
      {"apache2", "apache2", "libapache2_vo_hx.so",
       "Environment=WEB_SERVER=apache\nEnvironment=WEB_SERVER_ROOT=/etc/apache2\n"
       "Environment=VOSTREL_SERVER_CONFIG=/etc/apache2/apache2.conf\n"
       "Environment=VOSTREL_STATE_DIR=/var/lib/vostrel/apache2\n"},
      {"nginx", "nginx", "libnes_vo_hx.so",
       "Environment=WEB_SERVER=nginx\nEnvironment=WEB_SERVER_ROOT=/etc/nginx\n"
       "Environment=VOSTREL_SERVER_CONFIG=/etc/nginx/nginx.conf\n"
       "Environment=VOSTREL_STATE_DIR=/var/lib/vostrel/nginx\n"},
      {"lighttpd", "lighttpd", "libnes_vo_hx.so",
       "Environment=WEB_SERVER=lighttpd\nEnvironment=WEB_SERVER_ROOT=/etc/lighttpd\n"
       "Environment=VOSTREL_SERVER_CONFIG=/etc/lighttpd/lighttpd.conf\n"
       "Environment=VOSTREL_STATE_DIR=/var/lib/vostrel/lighttpd\n"},
  };
  for (const auto& c : cases) {
    // A shim path with a blank: systemd would split it unless quoted.
    const std::string shim = tree.write(std::string("my lib ") + c.shimName, "");
    const std::string expected =
        std::string("# Written by `vostrel enable ") + c.server + "`; `vostrel disable " +
        c.server +
        "` removes it.\n# Starts the server with the vostrel shim preloaded.\n[Service]\n"
        "Environment=\"LD_PRELOAD=" +
        shim + "\"\n" + c.lines +
        "Environment=VOSTREL_AGENT_DIR=/var/lib/vostrel\nEnvironment=VOSTREL_GROUP=vostrel\n";
    const std::map<std::string, std::string> env = {{"VOSTREL_AGENT_DIR", agentDir + "/"},
                                                    {"VOSTREL_GROUP", "vostrel"}};
    const std::string root = tree.path() + "/root-" + c.server;
    const std::string path =
        root + "/etc/systemd/system/" + std::string(c.unit) + ".service.d/vostrel.conf";

    Output printed =
        runVostrel({"enable", c.server, "--print", "--root", root, "--shim", shim}, env);
    ASSERT_EQ(printed.status, 0) << c.server << printed.err;
    EXPECT_EQ(printed.out, "# " + path + "\n" + expected) << c.server;
    EXPECT_FALSE(exists(root)) << c.server << ": --print wrote something";

    // Installed: the distribution's unit is in the tree.
    std::filesystem::create_directories(root + "/usr/lib/systemd/system");
    std::ofstream(root + "/usr/lib/systemd/system/" + c.unit + ".service") << "[Service]\n";
    Output enabled = runVostrel({"enable", c.server, "--root", root, "--shim", shim}, env);
    ASSERT_EQ(enabled.status, 0) << c.server << enabled.err;
    EXPECT_EQ(slurp(path), expected) << c.server;
    // Under --root nothing of the running system is touched; it says what to run instead.
    EXPECT_NE(enabled.out.find("usermod -a -G vostrel www-data"), std::string::npos) << enabled.out;
    EXPECT_NE(enabled.out.find("systemctl daemon-reload"), std::string::npos) << enabled.out;
    struct stat st {};
    ASSERT_EQ(stat((root + agentDir + "/" + c.unit).c_str(), &st), 0) << c.server;
    EXPECT_EQ(st.st_mode & 07777, 02770u) << c.server << ": the state directory";
    EXPECT_FALSE(exists(path + ".tmp"));

    Output disabled = runVostrel({"disable", c.server, "--root", root}, env);
    ASSERT_EQ(disabled.status, 0) << c.server << disabled.err;
    EXPECT_FALSE(exists(path)) << c.server;
    EXPECT_FALSE(exists(path.substr(0, path.rfind('/')))) << c.server << ": the empty .d";
    Output again = runVostrel({"disable", c.server, "--root", root}, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("is not enabled"), std::string::npos) << again.out;
  }
}

TEST(EnableTest, RefusesUnknownServersAndMissingShims) {
  TempAgentDir tree;
  Output unknown = runVostrel({"enable", "iis", "--root", tree.path()});
  EXPECT_EQ(unknown.status, 2);
  // Known, but not installed in the tree: neither its unit nor its configuration is there.
  Output missing = runVostrel({"enable", "nginx", "--root", tree.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nginx is not installed (none of " + tree.path() +
                             "/lib/systemd/system/nginx.service, "),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find(tree.path() + "/etc/nginx/nginx.conf exists): install it first"),
            std::string::npos)
      << missing.err;
  EXPECT_FALSE(exists(tree.path() + "/etc"));
  // Its configuration alone is enough (a server installed without a unit of the package's).
  TempAgentDir other;
  std::filesystem::create_directories(other.path() + "/etc/lighttpd");
  std::ofstream(other.path() + "/etc/lighttpd/lighttpd.conf") << "server.port = 80\n";
  Output configured = runVostrel({"enable", "lighttpd", "--root", other.path()});
  EXPECT_EQ(configured.err.find("is not installed"), std::string::npos) << configured.err;
  std::filesystem::create_directories(tree.path() + "/usr/lib/systemd/system");
  std::ofstream(tree.path() + "/usr/lib/systemd/system/nginx.service") << "[Service]\n";
  Output noShim =
      runVostrel({"enable", "nginx", "--root", tree.path(), "--shim", tree.path() + "/none.so"});
  EXPECT_EQ(noShim.status, 1);
  EXPECT_NE(noShim.err.find("none.so: no such file"), std::string::npos) << noShim.err;
  EXPECT_FALSE(exists(tree.path() + "/etc"));
}

// Every server `enable` knows is a family of `run`: past the usage check, the root is looked at.
TEST(RunFamilyTest, TakesEveryServerEnableKnows) {
  TempAgentDir tree;
  for (const char* family : {"apache2", "nginx", "lighttpd"}) {
    SCOPED_TRACE(family);
    Output out =
        runVostrel({"run", "--family", family, "--root", tree.path() + "/none", "--", "/bin/true"});
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_NE(out.err.find("/none: not a directory"), std::string::npos) << out.err;
  }
  Output help = runVostrel({"run", "--help"});
  EXPECT_NE(help.out.find("nginx or lighttpd"), std::string::npos) << help.out;
  // Their endpoints are in their own configuration.
  Output endpoint = runVostrel({"run", "--family", "nginx", "--root", tree.path(), "--endpoint",
                                "web#127.0.0.1:8080", "--", "/bin/true"},
                               {{"VOSTREL_AGENT_DIR", tree.path()}, {"VOSTREL_RUN_WAIT", "0"}});
  EXPECT_EQ(endpoint.status, 2) << endpoint.err;
  EXPECT_NE(endpoint.err.find("--endpoint is for iPlanet 6 servers; nginx lists"),
            std::string::npos)
      << endpoint.err;
}

// ---- run and doctor with Debian's apache2 --------------------------------------------------

// `vostrel ARGS` in the background, its standard error in a file.
class Background {
 public:
  // Forks and executes the binary with the given variables added to the inherited environment. The
  // child creates the error file, so err() may be empty for a moment after construction.
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& errPath)
      : errPath_(errPath) {
    pid_ = fork();
    if (pid_ == 0) {
      // The child leads a new process group whose id is its own pid; the destructor relies on this
      // to reach the server started underneath it as well.
      setpgid(0, 0);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      // Truncating matters because several runs of one test use the same file; a message from an
      // earlier run must not satisfy a later check.
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      std::vector<char*> argv = {const_cast<char*>(VOSTREL_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 then shows up as the status.
      _exit(127);
    }
  }
  // Kills the whole group if the process has not been reaped. After reaping the pid may belong to
  // someone else, so nothing is signalled then, and a server that was handed over lives on.
  ~Background() {
    if (pid_ > 0 && status_ < 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string err() const { return slurp(errPath_); }
  // Waits until the text appears or the process ends, so a process that exits early does not use
  // up the timeout. The file is read again afterwards: an end without the text gives false, while
  // a text written just before the exit still counts.
  bool says(const std::string& text, seconds timeout) {
    return eventually([&] { return err().find(text) != std::string::npos || ended(); },
                      std::chrono::milliseconds(timeout)) &&
           err().find(text) != std::string::npos;
  }
  // Whether it ended (reaped here), its status in `status()`.
  bool ended() {
    // A process can be reaped only once; later calls must answer from the stored status, since
    // waitpid would fail.
    if (status_ >= 0) return true;
    int wait = 0;
    if (waitpid(pid_, &wait, WNOHANG) != pid_) return false;
    // Exit status 1 stays 1, and death by SIGKILL (9) becomes 137. Both forms are non-negative,
    // which keeps -1 free to mean "not ended yet".
    status_ = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return true;
  }
  // Returns -1 if the process is still running at the timeout; it is then left to the destructor.
  int waitEnd(seconds timeout) {
    eventually([&] { return ended(); }, std::chrono::milliseconds(timeout));
    return status_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string errPath_;
};

// Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
// running until its parent reaps it.
bool running(pid_t pid) { return kill(pid, 0) == 0; }

class ApacheRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access(kApache, X_OK) != 0 || getpwnam("www-data") == nullptr) {
      GTEST_SKIP() << "Debian's apache2, root and www-data are needed";
    }
    // The agent's directory as the agent leaves it: its group (here www-data's) may write.
    struct group* www = getgrnam("www-data");
    // The workers run as www-data and must be able to pass through this directory to reach config
    // and logs below it.
    chmod(dir.path().c_str(), 0755);
    for (const char* sub : {"/config", "/logs"}) {
      chown((dir.path() + sub).c_str(), 0, www->gr_gid);
      chmod((dir.path() + sub).c_str(), 02770);
    }
    root = dir.path() + "/root";
    // The empty entry comes first because mkdir creates no parents: the root must exist before its
    // subdirectories.
    for (const char* sub : {"", "/conf", "/logs", "/htdocs"}) {
      mkdir((root + sub).c_str(), 0755);
    }
    port = freePort();
  }
  // Runs before the fixture's members are destroyed, so the config directory is still there to be
  // consulted.
  void TearDown() override { removeLeftoverSegments(dir.config()); }

  // A prefork apache2 on `port` as root, workers as www-data; `listenInReader` false leaves
  // Listen out of the file the reader reads (the server gets it from a second -f file).
  void writeConfig(const std::string& file, bool listen) {
    const std::string p = std::to_string(port);
    // The pid file goes where serverGone() and the tests look for it. The modules have absolute
    // paths because ServerRoot is the temporary tree, against which Apache would resolve relative
    // ones.
    std::ofstream(file) << "ServerRoot \"" << root << "\"\nServerName localhost\nPidFile " << root
                        << "/logs/httpd.pid\nErrorLog " << root
                        << "/logs/error_log\nUser www-data\nGroup www-data\n"
                        << "LoadModule mpm_prefork_module " << kModules
                        << "/mod_mpm_prefork.so\nLoadModule authz_core_module " << kModules
                        << "/mod_authz_core.so\nStartServers 1\nMinSpareServers 1\n"
                        << "MaxSpareServers 2\nMaxRequestWorkers 2\nDocumentRoot \"" << root
                        << "/htdocs\"\n"
                        << (listen ? "Listen 127.0.0.1:" + p + "\n" : "");
  }
  // What stands before "--" is for vostrel, what follows is the server's command line. `config` is
  // the file the server loads and may differ from conf/httpd.conf under --root. The last two
  // arguments must stay "-D FOREGROUND", as the daemon test overwrites them by position.
  std::vector<std::string> run(const std::vector<std::string>& extra, const std::string& config) {
    std::vector<std::string> args = {"run", "--family", "apache2", "--root",
                                     root,  "--mpm",    "prefork"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", kApache, "-f", config, "-D", "FOREGROUND"});
    return args;
  }
  std::map<std::string, std::string> env() const {
    return {{"VOSTREL_AGENT_DIR", dir.path()}, {"VOSTREL_GROUP", "www-data"}};
  }
  // To its end in a process group of its own: Apache's parent signals its whole group when
  // it stops.
  Output runAlone(const std::vector<std::string>& args) {
    // If the run outlasts the 30 seconds the status is -1, and leaving this function kills the
    // whole group.
    Background vostrel(args, env(), dir.path() + "/run.err");
    Output out;
    out.status = vostrel.waitEnd(seconds(30));
    out.err = vostrel.err();
    return out;
  }
  // No apache2 of this root is left: its pid file names nobody alive.
  bool serverGone() {
    std::ifstream pidFile(root + "/logs/httpd.pid");
    int pid = 0;
    // A missing or unreadable pid file also counts as gone, so a caller that needs proof of a
    // start has to check for that separately.
    return !(pidFile >> pid) || !running(pid);
  }

  TempAgentDir dir;
  std::string root;
  int port = 0;
};

TEST_F(ApacheRunTest, AMeteredServerIsReportedExplainedAndStaysInTheForeground) {
  writeConfig(root + "/conf/httpd.conf", true);
  // Held in the background because a successful foreground run does not return while the server
  // lives.
  Background vostrel(run({}, root + "/conf/httpd.conf"), env(), dir.path() + "/run.err");
  ASSERT_TRUE(vostrel.says(" is metered", seconds(20))) << vostrel.err();
  const std::string err = vostrel.err();
  EXPECT_NE(err.find("family APACHE"), std::string::npos) << err;
  EXPECT_NE(err.find("endpoints 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("segment "), std::string::npos) << err;
  EXPECT_FALSE(vostrel.ended()) << "a foreground server's vostrel run stays\n" << err;

  // The server's parent is vostrel run's child; doctor finds it by a worker as well.
  std::ifstream pidFile(root + "/logs/httpd.pid");
  int parent = 0;
  ASSERT_TRUE(pidFile >> parent);
  Output doctor = runVostrel(
      {"doctor", std::to_string(parent), "--api", "127.0.0.1:" + std::to_string(freePort())},
      env());
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  for (const std::string& finding :
       {std::string("ok: shim loaded in process ") + std::to_string(parent),
        std::string("libapache2_vo_hx.so"), std::string("family APACHE"),
        std::string("/config/havrix.") + std::to_string(parent),
        std::string("/logs/.vostrel: mode 640"), std::string("note: no agent answers at")}) {
    EXPECT_NE(doctor.out.find(finding), std::string::npos) << finding << "\n" << doctor.out;
  }
  EXPECT_EQ(doctor.out.find("problem:"), std::string::npos) << doctor.out;

  // Without a pid: every process with a shim (this server among them) and every descriptor.
  Output all = runVostrel({"doctor", "--api", "127.0.0.1:" + std::to_string(freePort())}, env());
  // The listing covers other processes of the machine too, so just this server's lines are looked
  // for and the exit status is not checked.
  EXPECT_NE(all.out.find("-- process " + std::to_string(parent) + " (apache2)"), std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("ok: " + dir.config() + "/havrix." + std::to_string(parent) + ": server " +
                         std::to_string(parent)),
            std::string::npos)
      << all.out;

  // With the agent running, doctor says what it sees of the server.
  AgentProcess agent(dir.path(),
                     {"--config", dir.write("vostrel.yaml", "sites:\n  - name: a.test\n")});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  Output seen;
  // A ready agent need not have listed the server yet, so doctor is run repeatedly. `seen` lives
  // outside the lambda to keep the last output for the status check and the failure message.
  EXPECT_TRUE(eventually([&] {
    seen = runVostrel({"doctor", std::to_string(parent), "--api", agent.listen()}, env());
    return seen.out.find("ok: the agent at " + agent.listen() + " lists server " +
                         std::to_string(parent) + " as alive") != std::string::npos;
  })) << seen.out;
  EXPECT_EQ(seen.status, 0) << seen.out;

  // A signal sent to vostrel reaches the server; vostrel ends with it.
  kill(vostrel.pid(), SIGTERM);
  EXPECT_EQ(vostrel.waitEnd(seconds(20)), 0) << vostrel.err();
  EXPECT_TRUE(eventually([&] { return serverGone(); }));
}

TEST_F(ApacheRunTest, ADaemonizingServerIsReportedAndRunReturnsOnceItIsHandedOver) {
  writeConfig(root + "/conf/httpd.conf", true);
  std::vector<std::string> args = run({}, root + "/conf/httpd.conf");
  args.back() = "start";  // -D FOREGROUND becomes -k start: the launcher detaches the server
  args[args.size() - 2] = "-k";
  // runAlone returns when vostrel itself has ended, so status 0 here shows that the run did not
  // stay with the detached server.
  Output out = runAlone(args);
  std::ifstream pidFile(root + "/logs/httpd.pid");
  int daemon = 0;
  ASSERT_TRUE(pidFile >> daemon) << out.err;
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("the server runs on as process " + std::to_string(daemon)),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("server " + std::to_string(daemon) + " is metered"), std::string::npos)
      << out.err;
  EXPECT_TRUE(running(daemon));
  EXPECT_TRUE(exists(dir.config() + "/havrix." + std::to_string(daemon))) << out.err;
  // The server is no longer a child of the test or in reach of Background, so the test has to stop
  // it itself.
  kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return serverGone(); }));
}

// One way for metering to fail. listenInReader has an effect only when readerFile is true, since
// otherwise no conf/httpd.conf is written.
struct UnmeteredCase {
  const char* what;
  bool listenInReader;      // the root's conf/httpd.conf has the Listen line
  bool readerFile;          // the root's conf/httpd.conf exists at all
  bool workersMayWriteLog;  // logs/ of the agent directory in the workers' group
  std::string reason;
};

TEST_F(ApacheRunTest, AnUnmeteredServerFailsWithTheReasonAndIsStopped) {
  const std::vector<UnmeteredCase> cases = {
      {"no endpoint in the configuration", false, true, true,
       "nothing is metered: no endpoint found in the server's configuration"},
      {"no configuration read", false, false, true, "nothing is metered: no configuration read"},
      {"workers cannot write the agent's log", true, true, false,
       "nothing is metered: the workers' user www-data cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so the previous case's reader file and log are cleared first;
    // remove() accepts a file that is not there.
    std::filesystem::remove(root + "/conf/httpd.conf");
    std::filesystem::remove(dir.path() + "/logs/web_log");
    // 02700 takes the group's access away: root can still use the directory, but workers running
    // as www-data cannot create or write a log in it.
    chmod((dir.path() + "/logs").c_str(), c.workersMayWriteLog ? 02770 : 02700);
    // The server itself always listens: from a file of its own when the reader's has no Listen.
    const std::string serverConfig = root + "/conf/server.conf";
    writeConfig(serverConfig, true);
    if (c.readerFile) writeConfig(root + "/conf/httpd.conf", c.listenInReader);
    const auto started = std::chrono::steady_clock::now();
    Output out = runAlone(run({"--wait", "8"}, serverConfig));
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_NE(out.err.find(c.reason), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("stopping the server it started"), std::string::npos) << out.err;
    // Failing is not enough: the server was able to start, so vostrel has to take it down again.
    EXPECT_TRUE(eventually([&] { return serverGone(); })) << "the unmetered server was left";
    if (!c.listenInReader && c.readerFile) {
      // The shim gives up for good at once: no need to sit out the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(7)) << out.err;
    }
  }
}

TEST_F(ApacheRunTest, AMissingAgentDirectoryStopsTheStartAndACrashingServerGivesItsStatus) {
  writeConfig(root + "/conf/httpd.conf", true);
  Output missing =
      runVostrel(run({}, root + "/conf/httpd.conf"), {{"VOSTREL_AGENT_DIR", dir.path() + "/none"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the agent directory " + dir.path() + "/none is missing"),
            std::string::npos)
      << missing.err;
  EXPECT_FALSE(exists(root + "/logs/httpd.pid")) << "the server was started all the same";

  // A configuration the server itself refuses: its own status, before any registration.
  std::ofstream(root + "/conf/broken.conf") << "NoSuchDirective on\n";
  // conf/httpd.conf under the root is still valid; only the file passed to the server is broken,
  // so the failure comes from the server and not from vostrel's own reading.
  Output broken = runAlone(run({}, root + "/conf/broken.conf"));
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_NE(broken.err.find("exited with status 1 before it registered"), std::string::npos)
      << broken.err;
}

// Preloaded by hand without WEB_SERVER: the shim identifies nothing, and doctor says why in its
// own words, not only through the adapter log's.
TEST_F(ApacheRunTest, DoctorSaysThatWebServerIsMissing) {
  const std::string binary = VOSTREL_BINARY;
  const std::string shim = binary.substr(0, binary.rfind('/')) + "/../shim/libapache2_vo_hx.so";
  ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
  writeConfig(root + "/conf/httpd.conf", true);
  pid_t server = fork();
  if (server == 0) {
    setpgid(0, 0);
    unsetenv("WEB_SERVER");
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("WEB_SERVER_ROOT", (root + "/").c_str(), 1);
    setenv("VOSTREL_AGENT_DIR", dir.path().c_str(), 1);
    int out = open((dir.path() + "/apache.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl(kApache, kApache, "-f", (root + "/conf/httpd.conf").c_str(), "-D", "FOREGROUND",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string log = dir.path() + "/logs/web_log";
  const bool logged =
      eventually([&] { return slurp(log).find("WEB_SERVER") != std::string::npos; });
  Output doctor = runVostrel(
      {"doctor", std::to_string(server), "--api", "127.0.0.1:" + std::to_string(freePort())},
      env());
  kill(-server, SIGTERM);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(logged) << slurp(log) << slurp(dir.path() + "/apache.out");
  EXPECT_EQ(doctor.status, 1) << doctor.out;
  EXPECT_NE(
      doctor.out.find("problem: WEB_SERVER is not set in what process " + std::to_string(server) +
                      " (apache2) started with (/proc/" + std::to_string(server) + "/environ)"),
      std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("nothing is metered; the adapter log says: no configuration read "
                            "(WEB_SERVER is not set)"),
            std::string::npos)
      << doctor.out;
}

TEST(DoctorTest, AProcessWithoutTheShimIsSaidToLackIt) {
  TempAgentDir dir;
  pid_t sleeper = fork();
  if (sleeper == 0) {
    // The sleep bounds the child's life to 30 seconds even if the test process dies before killing
    // it.
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  Output doctor =
      runVostrel({"doctor", std::to_string(sleeper)}, {{"VOSTREL_AGENT_DIR", dir.path()}});
  // Killed and reaped before any check. Reaping matters for the second doctor call: a zombie would
  // still hold the pid, which has to be gone by then.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.out.find("problem: the shim is not loaded in process " +
                            std::to_string(sleeper) + " (sleep)"),
            std::string::npos)
      << doctor.out;
  Output gone =
      runVostrel({"doctor", std::to_string(sleeper)}, {{"VOSTREL_AGENT_DIR", dir.path()}});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("is not running"), std::string::npos) << gone.out;
}

// ---- a reader outside the agent's group ------------------------------------------------------

TEST(DirectReadTest, AUserOutsideTheAgentsGroupIsToldWhichGroupItLacks) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "root, nobody and setpriv are needed";
  }
  TempAgentDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string descriptor = dir.write("config/havrix.4242", "Listen=127.0.0.1:80\nShmid=1\n");
  chmod(descriptor.c_str(), 0640);
  chmod(dir.config().c_str(), 02775);
  // The test creates the files, so its effective group is taken as the one that owns them and that
  // the advice must name.
  const std::string group = [] {
    struct group* g = getgrgid(getegid());
    return std::string(g ? g->gr_name : "root");
  }();
  struct Case {
    const char* what;
    mode_t configMode;
    std::string unreadable;
  };
  // With 02775 others may list the directory, so the read gets as far as the descriptor and fails
  // there. With 02770 the directory itself is closed and has to be the path named in the error.
  for (const Case& c : {Case{"descriptor file", 02775, descriptor},
                        Case{"config directory", 02770, dir.config()}}) {
    chmod(dir.config().c_str(), c.configMode);
    pid_t child = fork();
    if (child == 0) {
      setenv("VOSTREL_AGENT_DIR", dir.path().c_str(), 1);
      // Opened while the child is still root and inherited across both programs, so nobody needs
      // no right to write in the directory.
      int err = open((dir.path() + "/nobody.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      // The supplementary groups must go too, as one of them could still grant access. setpriv
      // replaces itself with the vostrel binary, so the status collected below is that of `show`.
      execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            VOSTREL_BINARY, "show", "--direct", static_cast<char*>(nullptr));
      _exit(127);
    }
    int wait = 0;
    waitpid(child, &wait, 0);
    const std::string err = slurp(dir.path() + "/nobody.err");
    EXPECT_EQ(WEXITSTATUS(wait), 1) << c.what << "\n" << err;
    EXPECT_NE(err.find(c.unreadable + ": cannot open: Permission denied"), std::string::npos)
        << c.what << "\n"
        << err;
    EXPECT_NE(err.find("nobody is not in group " + group + "; add it with `usermod -aG " + group +
                       " nobody`"),
              std::string::npos)
        << c.what << "\n"
        << err;
  }
}

// A server started without the agent's group wrote its descriptor with its own: the cure is the
// server's VOSTREL_GROUP, not the reader joining the server's group.
TEST(DirectReadTest, AFileOfAnotherGroupThanItsDirectoryNamesTheServersSetting) {
  // getgrnam answers in one static record: each gid is kept before the next call.
  struct passwd* nobody = getpwnam("nobody");
  struct group* found = getgrnam("nogroup");
  const gid_t nogroup = found ? found->gr_gid : 0;
  found = getgrnam("www-data");
  const gid_t www = found ? found->gr_gid : 0;
  if (geteuid() != 0 || nobody == nullptr || nogroup == 0 || www == 0 ||
      access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "root, nobody, nogroup, www-data and setpriv are needed";
  }
  TempAgentDir dir;
  chmod(dir.path().c_str(), 0755);
  chown(dir.config().c_str(), 0, nogroup);
  chmod(dir.config().c_str(), 02770);
  const std::string descriptor = dir.write("config/havrix.4242", "Listen=127.0.0.1:80\nShmid=1\n");
  chown(descriptor.c_str(), 0, www);
  chmod(descriptor.c_str(), 0640);
  pid_t child = fork();
  if (child == 0) {
    setenv("VOSTREL_AGENT_DIR", dir.path().c_str(), 1);
    int err = open((dir.path() + "/nobody.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
          VOSTREL_BINARY, "show", "--direct", static_cast<char*>(nullptr));
    _exit(127);
  }
  int wait = 0;
  waitpid(child, &wait, 0);
  const std::string err = slurp(dir.path() + "/nobody.err");
  EXPECT_EQ(WEXITSTATUS(wait), 1) << err;
  EXPECT_NE(err.find(descriptor + ": cannot open: Permission denied"), std::string::npos) << err;
  EXPECT_NE(err.find("it has group www-data, not nogroup, the group of " + dir.config() +
                     "; the server that wrote it was started without VOSTREL_GROUP=nogroup"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("usermod -aG www-data"), std::string::npos) << err;
}

TEST(DirectReadTest, AnAgentOutsideTheGroupLogsWhichGroupItLacks) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "root and nobody are needed";
  TempAgentDir dir;
  chmod(dir.path().c_str(), 0755);
  // An agent running as nobody has to write its own log and data; config keeps its owner, so the
  // descriptor stays out of reach.
  for (const char* sub : {"/logs", "/data"}) chown((dir.path() + sub).c_str(), nobody->pw_uid, 0);
  const std::string config = dir.write("vostrel.yaml", "sites:\n  - name: a.test\n");
  // The agent's own configuration must be readable by nobody, or it would fail before it ever came
  // to the descriptor.
  chmod(config.c_str(), 0644);
  std::string descriptor = dir.write("config/havrix.4242", "Listen=127.0.0.1:80\nShmid=1\n");
  chmod(descriptor.c_str(), 0640);
  // The directory stays open to others, so the agent can find the descriptor's name and fails only
  // on opening the file, whose mode gives others nothing.
  chmod(dir.config().c_str(), 02775);
  AgentProcess agent(dir.path(), {"--config", config}, {},
                     std::make_pair(nobody->pw_uid, nobody->pw_gid));
  // An unreadable descriptor must not keep the agent from starting; it is reported in the log
  // while the agent runs.
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_TRUE(eventually([&] {
    return agent.log().find(descriptor +
                            ": cannot open: Permission denied; user nobody may not "
                            "read") != std::string::npos;
  })) << agent.log();
  EXPECT_NE(agent.log().find("nobody is not in group"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace vostrel::testing
