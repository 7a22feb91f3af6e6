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
    "share/doc/vostrel/API.md",
};

TEST(InstallTest, StagingLayoutAndTheInstalledShim) {
  TempAgentDir stage;
  int status = -1;
  std::string log =
      run("cmake --install '" VOSTREL_BUILD_DIR "' --prefix '" + stage.path() + "'", &status);
  ASSERT_EQ(status, 0) << log;
  for (const char* file : kFiles) EXPECT_TRUE(regular(stage.path() + "/" + file)) << file;
  EXPECT_TRUE(executable(stage.path() + "/bin/vostrel"));

  // The example configuration passes the installed binary's own check.
  std::string example = stage.path() + "/share/vostrel/vostrel.yaml.example";
  log = run("'" + stage.path() + "/bin/vostrel' check '" + example + "'", &status);
  EXPECT_EQ(status, 0) << log;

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
  EXPECT_NE(text.str().find("ExecStart=vostrel agent --config /etc/vostrel/vostrel.yaml"),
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
       {"User=vostrel\n", "Group=vostrel\n", "Environment=VOSTREL_GROUP=vostrel\n",
        "NoNewPrivileges=yes\n", "CapabilityBoundingSet=\n", "ProtectSystem=strict\n",
        "ReadWritePaths=/opt/vostrel/agent\n"}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
  EXPECT_EQ(unit.find("User=root"), std::string::npos);
  EXPECT_NE(readText(stage.path() + "/lib/sysusers.d/vostrel.conf").find("\nu vostrel "),
            std::string::npos);
  const std::string dirs = readText(stage.path() + "/lib/tmpfiles.d/vostrel.conf");
  for (const char* line : {"d /opt/vostrel/agent       0755 vostrel vostrel -\n",
                           "d /opt/vostrel/agent/logs   2771 vostrel vostrel -\n",
                           "d /opt/vostrel/agent/config 2770 vostrel vostrel -\n",
                           "d /opt/vostrel/agent/data   2770 vostrel vostrel -\n"}) {
    EXPECT_NE(dirs.find(line), std::string::npos) << line;
  }
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit names the installed program by its name; point it at the staged one.
  const std::string copy = stage.path() + "/vostrel-agent.service";
  log = run("sed 's|^ExecStart=vostrel |ExecStart=" + stage.path() + "/bin/vostrel |' '" +
                stage.path() + "/lib/systemd/system/vostrel-agent.service' > '" + copy + "'",
            &status);
  ASSERT_EQ(status, 0) << log;
  log = run("systemd-analyze verify '" + copy + "'", &status);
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
  std::string info = run("dpkg-deb -f '" + out.path() + "'/vostrel_*.deb Package Version", &status);
  EXPECT_NE(info.find("Package: vostrel"), std::string::npos) << info;
  // The maintainer script that creates the agent's user, group and directory.
  std::string postinst = run("dpkg-deb -I '" + out.path() + "'/vostrel_*.deb postinst", &status);
  EXPECT_EQ(status, 0) << postinst;
  EXPECT_NE(postinst.find("systemd-sysusers"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find("systemd-tmpfiles --create"), std::string::npos) << postinst;
}

}  // namespace
}  // namespace vostrel::testing
