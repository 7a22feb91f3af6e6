// agent_install_test.cc -- `cmake --install` into a staging directory gives
// the documented layout, the installed vostrel finds the installed shim, and
// CPack's Debian package holds the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/agent/agent_process.h"

namespace vostrel::testing {
namespace {

std::string run(const std::string& command, int* status) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int raw = pipe ? pclose(pipe) : -1;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

bool executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool regular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* const kFiles[] = {
    "bin/vostrel",
    "lib/vostrel/libapache_vo_hx.so",
    "lib/vostrel/libapache2_vo_hx.so",
    "lib/vostrel/libnes_vo_hx.so",
    "lib/vostrel/mod_vo1.so",
    "lib/systemd/system/vostrel-agent.service",
    "lib/sysusers.d/vostrel.conf",
    "lib/tmpfiles.d/vostrel.conf",
    "share/vostrel/vostrel.yaml.example",
    "share/vostrel/prometheus/vostrel.rules.yml",
    "share/vostrel/grafana/vostrel.json",
    "share/doc/vostrel/API.md",
    "share/doc/vostrel/copyright",
    "share/doc/vostrel/changelog.gz",
    "share/man/man1/vostrel.1.gz",
};

TEST(InstallTest, StagingLayoutAndTheInstalledShim) {
  TempAgentDir stage;
  int status = -1;
  std::string log =
      run("cmake --install '" VOSTREL_BUILD_DIR "' --prefix '" + stage.path() + "'", &status);
  ASSERT_EQ(status, 0) << log;
  for (const char* file : kFiles) EXPECT_TRUE(regular(stage.path() + "/" + file)) << file;
  EXPECT_TRUE(executable(stage.path() + "/bin/vostrel"));
  // A prefix other than /usr keeps the configuration below it, never in the host's /etc.
  EXPECT_TRUE(regular(stage.path() + "/etc/vostrel/vostrel.yaml"));

  // The example and the packaged configuration pass the installed binary's own check.
  for (const char* file : {"share/vostrel/vostrel.yaml.example", "etc/vostrel/vostrel.yaml"}) {
    log = run("'" + stage.path() + "/bin/vostrel' check '" + stage.path() + "/" + file + "'",
              &status);
    EXPECT_EQ(status, 0) << file << "\n" << log;
  }

  // The installed vostrel preloads the installed shim: ../lib/vostrel.
  std::string root = stage.path() + "/root";
  mkdir(root.c_str(), 0755);
  log = run("env -u VOSTREL_SHIM VOSTREL_RUN_WAIT=0 '" + stage.path() +
                "/bin/vostrel' run --family apache2 --root '" + root +
                "' --mpm prefork -- /bin/sh -c 'echo \"$LD_PRELOAD\"'",
            &status);
  EXPECT_EQ(status, 0) << log;
  char resolved[4096];
  ASSERT_NE(realpath((stage.path() + "/lib/vostrel/libapache2_vo_hx.so").c_str(), resolved),
            nullptr);
  EXPECT_NE(log.find(std::string(resolved) + "\n"), std::string::npos) << log;

  // The unit starts the daemon with the configuration in /etc.
  std::ifstream unit(stage.path() + "/lib/systemd/system/vostrel-agent.service");
  std::stringstream text;
  text << unit.rdbuf();
  EXPECT_NE(text.str().find("ExecStart=/usr/bin/vostrel agent --config /etc/vostrel/vostrel.yaml"),
            std::string::npos);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent never runs as root: its own user and group, which the package
// creates with the directory and its modes; the unit's hardening passes
// systemd's own checks where systemd-analyze is installed.
TEST(InstallTest, TheAgentRunsAsItsOwnUserUnderAHardenedUnit) {
  TempAgentDir stage;
  int status = -1;
  std::string log =
      run("cmake --install '" VOSTREL_BUILD_DIR "' --prefix '" + stage.path() + "'", &status);
  ASSERT_EQ(status, 0) << log;
  const std::string unit = readText(stage.path() + "/lib/systemd/system/vostrel-agent.service");
  for (const char* line :
       {"Type=notify\n", "ExecStart=/usr/bin/vostrel agent --config /etc/vostrel/vostrel.yaml\n",
        "User=vostrel\n", "Group=vostrel\n", "Environment=VOSTREL_GROUP=vostrel\n",
        "NoNewPrivileges=yes\n", "CapabilityBoundingSet=\n", "ProtectSystem=strict\n",
        "ReadWritePaths=/var/lib/vostrel\n"}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
  EXPECT_EQ(unit.find("User=root"), std::string::npos);
  // The agent directory is the configuration's agent_dir, not a setting of the unit's.
  EXPECT_EQ(unit.find("VOSTREL_AGENT_DIR"), std::string::npos);
  EXPECT_NE(readText(stage.path() + "/lib/sysusers.d/vostrel.conf").find("\nu vostrel "),
            std::string::npos);
  const std::string dirs = readText(stage.path() + "/lib/tmpfiles.d/vostrel.conf");
  for (const char* line : {"d /var/lib/vostrel        0755 vostrel vostrel -\n",
                           "d /var/lib/vostrel/logs   2771 vostrel vostrel -\n",
                           "d /var/lib/vostrel/config 2770 vostrel vostrel -\n",
                           "d /var/lib/vostrel/data   2770 vostrel vostrel -\n"}) {
    EXPECT_NE(dirs.find(line), std::string::npos) << line;
  }
  // What the packaged configuration names is what the unit may write and the
  // package creates: the servers `vostrel run` starts get the same directory.
  std::string root = stage.path() + "/root";
  mkdir(root.c_str(), 0755);
  log = run("env -u VOSTREL_AGENT_DIR VOSTREL_RUN_WAIT=0 VOSTREL_CONFIG='" + stage.path() +
                "/etc/vostrel/vostrel.yaml' '" + stage.path() +
                "/bin/vostrel' run --family apache2 --root '" + root +
                "' --mpm prefork -- /usr/bin/env",
            &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("\nVOSTREL_AGENT_DIR=/var/lib/vostrel\n"), std::string::npos) << log;
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit names the installed program by its path; point it at the staged one.
  const std::string copy = stage.path() + "/vostrel-agent.service";
  log = run("sed 's|^ExecStart=/usr/bin/vostrel |ExecStart=" + stage.path() + "/bin/vostrel |' '" +
                stage.path() + "/lib/systemd/system/vostrel-agent.service' > '" + copy + "'",
            &status);
  ASSERT_EQ(status, 0) << log;
  // verify also looks up the manual page the unit names: the staged one.
  log = run("MANPATH='" + stage.path() + "/share/man' systemd-analyze verify '" + copy + "'",
            &status);
  EXPECT_EQ(status, 0) << log;
  log = run("systemd-analyze security --offline=true '" + copy + "'", &status);
  const std::string marker = "Overall exposure level for vostrel-agent.service: ";
  std::size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(std::stod(log.substr(at + marker.size())), 3.0) << log;
}

TEST(InstallTest, DebianPackageHoldsTheSameFiles) {
  TempAgentDir out;
  int status = -1;
  std::string log =
      run("cd '" + out.path() +
              "' && cpack --config '" VOSTREL_BUILD_DIR "/CPackConfig.cmake' -G DEB -B '" +
              out.path() + "'",
          &status);
  ASSERT_EQ(status, 0) << log;
  std::string listing = run("dpkg-deb -c '" + out.path() + "'/vostrel_*.deb", &status);
  ASSERT_EQ(status, 0) << listing;
  for (const char* file : kFiles) {
    EXPECT_NE(listing.find(std::string("./usr/") + file + "\n"), std::string::npos) << file << "\n"
                                                                                    << listing;
  }
  EXPECT_NE(listing.find("./etc/vostrel/vostrel.yaml\n"), std::string::npos) << listing;
  std::string conffiles = run("dpkg-deb -I '" + out.path() + "'/vostrel_*.deb conffiles", &status);
  EXPECT_EQ(conffiles, "/etc/vostrel/vostrel.yaml\n");
  std::string info = run("dpkg-deb -f '" + out.path() + "'/vostrel_*.deb Package Version", &status);
  EXPECT_NE(info.find("Package: vostrel"), std::string::npos) << info;
  // The maintainer script that creates the agent's user, group and directory.
  std::string postinst = run("dpkg-deb -I '" + out.path() + "'/vostrel_*.deb postinst", &status);
  EXPECT_EQ(status, 0) << postinst;
  EXPECT_NE(postinst.find("systemd-sysusers"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find("systemd-tmpfiles --create"), std::string::npos) << postinst;
  // What an administrator reads of it: the servers it meters, its licence, its maintainer.
  std::string control =
      run("dpkg-deb -f '" + out.path() + "'/vostrel_*.deb Description Maintainer", &status);
  for (const char* word : {"apache2", "nginx", "lighttpd"}) {
    EXPECT_NE(control.find(word), std::string::npos) << word << "\n" << control;
  }
  EXPECT_EQ(control.find("@localhost"), std::string::npos) << control;
  const std::string tree = out.path() + "/tree";
  run("dpkg-deb -x '" + out.path() + "'/vostrel_*.deb '" + tree + "'", &status);
  const std::string copyright = readText(tree + "/usr/share/doc/vostrel/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
  if (system("command -v lintian >/dev/null 2>&1") == 0) {
    std::string lint = run("lintian --fail-on error,warning '" + out.path() + "'/vostrel_*.deb " +
                               "2>&1 | grep -v 'running with root privileges'",
                           &status);
    EXPECT_EQ(lint, "") << lint;
  }
}

// Every binary and shim of the package carries Debian's hardening: stack protector, fortified
// functions, full RELRO and BIND_NOW (bookworm's flags; control-flow protection is not one).
TEST(InstallTest, PackagedBinariesPassHardeningCheck) {
  if (system("command -v hardening-check >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "hardening-check (devscripts) is not installed";
  }
  TempAgentDir out;
  int status = -1;
  std::string log =
      run("cd '" + out.path() +
              "' && cpack --config '" VOSTREL_BUILD_DIR "/CPackConfig.cmake' -G DEB -B '" +
              out.path() + "'",
          &status);
  ASSERT_EQ(status, 0) << log;
  const std::string tree = out.path() + "/tree";
  log = run("dpkg-deb -x '" + out.path() + "'/vostrel_*.deb '" + tree + "'", &status);
  ASSERT_EQ(status, 0) << log;
  for (const char* file :
       {"bin/vostrel", "lib/vostrel/libapache2_vo_hx.so", "lib/vostrel/libapache_vo_hx.so",
        "lib/vostrel/libnes_vo_hx.so", "lib/vostrel/mod_vo1.so"}) {
    log = run("hardening-check --nocfprotection '" + tree + "/usr/" + file + "'", &status);
    EXPECT_EQ(status, 0) << file << "\n" << log;
    for (const char* line : {"Stack protected: yes", "Fortify Source functions: yes",
                             "Read-only relocations: yes", "Immediate binding: yes"}) {
      EXPECT_NE(log.find(line), std::string::npos) << file << ": " << line << "\n" << log;
    }
  }
}

// The binaries of the package are stripped, and the -dbgsym package holds
// the debug symbols of exactly those files, by build id.
TEST(InstallTest, StrippedBinariesAndTheirSymbolsApart) {
  TempAgentDir out;
  int status = -1;
  std::string log =
      run("cd '" + out.path() +
              "' && cpack --config '" VOSTREL_BUILD_DIR "/CPackConfig.cmake' -G DEB -B '" +
              out.path() + "'",
          &status);
  ASSERT_EQ(status, 0) << log;
  const std::string tree = out.path() + "/tree";
  log = run("dpkg-deb -x '" + out.path() + "'/vostrel_*.deb '" + tree + "'", &status);
  ASSERT_EQ(status, 0) << log;
  std::vector<std::string> ids;
  for (const char* file :
       {"bin/vostrel", "lib/vostrel/libapache_vo_hx.so", "lib/vostrel/libapache2_vo_hx.so",
        "lib/vostrel/libnes_vo_hx.so", "lib/vostrel/mod_vo1.so"}) {
    const std::string path = tree + "/usr/" + file;
    std::string sections = run("readelf -S --wide '" + path + "'", &status);
    ASSERT_EQ(status, 0) << sections;
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << file << ": not stripped";
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << file << ": debug info left";
    std::string notes = run("readelf -n '" + path + "'", &status);
    const std::string marker = "Build ID: ";
    std::size_t at = notes.find(marker);
    ASSERT_NE(at, std::string::npos) << file << "\n" << notes;
    ids.push_back(notes.substr(at + marker.size(), 40));
  }
  const std::string symbols = out.path() + "/vostrel-dbgsym_*.ddeb";
  std::string info = run("dpkg-deb -f " + symbols + " Package Depends Build-Ids", &status);
  ASSERT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Package: vostrel-dbgsym\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Depends: vostrel (= "), std::string::npos) << info;
  std::string listing = run("dpkg-deb -c " + symbols, &status);
  std::string sums = run("dpkg-deb -I " + symbols + " md5sums", &status);
  EXPECT_EQ(status, 0) << sums;
  for (const auto& id : ids) {
    EXPECT_NE(info.find(id), std::string::npos) << id << "\n" << info;
    EXPECT_NE(listing.find("/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) +
                           ".debug\n"),
              std::string::npos)
        << id << "\n"
        << listing;
    // Paths relative to the root, as dpkg --verify reads them.
    EXPECT_NE(
        sums.find("  usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug\n"),
        std::string::npos)
        << sums;
  }
}

// The manual page renders without a warning, documents every subcommand and
// carries the version, as the changelog's latest entry does.
TEST(InstallTest, ManualPageAndChangelogFollowTheProgram) {
  int status = -1;
  const std::string version = run("'" VOSTREL_BINARY "' --version", &status);
  ASSERT_EQ(status, 0) << version;
  ASSERT_EQ(version.rfind("vostrel ", 0), 0u) << version;
  const std::string number = version.substr(8, version.size() - 9);
  const std::string page = readText(VOSTREL_BUILD_DIR "/packaging/vostrel.1");
  EXPECT_NE(page.find("\n.TH VOSTREL 1 "), std::string::npos);
  EXPECT_NE(page.find("\"vostrel " + number + "\""), std::string::npos) << number;

  std::istringstream help(run("'" VOSTREL_BINARY "' --help", &status));
  std::string line;
  bool listing = false;
  int commands = 0;
  while (std::getline(help, line)) {
    if (line == "Subcommands:") listing = true;
    if (!listing || line.rfind("  ", 0) != 0) continue;
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_NE(page.find("\n.SS " + name + "\n"), std::string::npos) << name << " is undocumented";
    ++commands;
  }
  EXPECT_GT(commands, 0);

  if (system("command -v groff >/dev/null && command -v dpkg-parsechangelog >/dev/null") != 0) {
    GTEST_SKIP() << "groff or dpkg-parsechangelog (dpkg-dev) is not installed";
  }
  std::string warnings =
      run("groff -man -Tutf8 -ww -z '" VOSTREL_BUILD_DIR "/packaging/vostrel.1'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(warnings, "");
  std::string changelog =
      run("dpkg-parsechangelog -l '" VOSTREL_BUILD_DIR "/packaging/changelog' -S Version", &status);
  EXPECT_EQ(status, 0) << changelog;
  EXPECT_EQ(changelog, number + "\n");
}

}  // namespace
}  // namespace vostrel::testing
