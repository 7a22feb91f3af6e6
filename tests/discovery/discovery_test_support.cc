// discovery_test_support.cc -- helpers shared by the discovery tests, and the
// test main that points the adapter log at a temporary agent directory.
#include "tests/discovery/discovery_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "common/discovery/server_root.h"

namespace vostrel::testing {
namespace {

// Helpers for discovery tests: they build a server's files in a temporary directory, set the
// environment a reader run sees, and turn the resulting global endpoint tables and new log lines
// into strings a test can compare. A test writes files through ServerRoot, sets the variables,
// creates a LogWatch and then runs the reader, because LogWatch reports just what is appended
// after its construction. The main function makes the agent directory that holds the log before
// running the tests, and removes it afterwards.
std::string makeTempDir(const char* pattern) {
  std::string path = std::filesystem::temp_directory_path() / pattern;
  if (mkdtemp(path.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << path;
    return {};
  }
  return path;
}

std::string agentDirectory;

std::string logPath() { return agentDirectory + "/logs/web_log"; }

// Renders one table row, for example "*=any:81/3" for text "*", the any-address value, port 81 and
// mark 3. The address is handed to in_addr unchanged, so it must already be in network byte order.
std::string entry(const char* text, uint32_t address, int port, int flag) {
  std::string out = text;
  out += '=';
  if (address == kAnyAddress) {
    out += "any";
  } else {
    in_addr value{address};
    out += inet_ntoa(value);
  }
  out += ':' + std::to_string(port);
  if (flag != kOrdinaryPortFlag) out += '/' + std::to_string(flag);
  return out;
}

}  // namespace

ServerRoot::ServerRoot() : path_(makeTempDir("vostrel-root-XXXXXX")) {}

ServerRoot::~ServerRoot() {
  // The error_code overload reports failure through its argument, so a failed cleanup does not
  // throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ServerRoot::write(const std::string& relative, const std::string& content) const {
  std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // A fatal assertion returns from write() alone; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(out.good()) << "cannot write " << file;
}

void setReaderEnvironment(const std::map<std::string, std::string>& values) {
  // The whole list is cleared first so that a variable set by an earlier test or by the shell
  // cannot reach this run. Passing an empty map is therefore a plain cleanup.
  for (const char* name :
       {"WEB_SERVER", "WEB_SERVER_ROOT", "NUM_SEMAPHORES", "SSL_FACTOR", "REQUEST_INTERVAL",
        "VOSTREL_SERVER_CONFIG", "VOSTREL_STATE_DIR", "VOSTREL_APACHE_DEFINES"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
}

void ReaderTest::SetUp() { resetServerInfoForTests(); }

void ReaderTest::TearDown() {
  setReaderEnvironment({});
  resetServerInfoForTests();
}

void ReaderTest::run(std::map<std::string, std::string> environment) {
  if (!webServer_.empty()) environment.emplace("WEB_SERVER", webServer_);
  environment["WEB_SERVER_ROOT"] = root.path();
  setReaderEnvironment(environment);
  getWebServerInfo();
}

ServerIdentity ReaderTest::read(ServerIdentity (*reader)(const ServerIdentity&),
                                std::map<std::string, std::string> environment) {
  environment["WEB_SERVER_ROOT"] = root.path();
  setReaderEnvironment(environment);
  ServerIdentity start;
  EXPECT_TRUE(setRootDir(start, root.path().c_str()));
  return reader(start);
}

std::string ReaderTest::withRoot(std::string text) const {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root.path());
    at += root.path().size();
  }
  return text;
}

void ReaderTest::write(const std::map<std::string, std::string>& files) const {
  for (const auto& [name, content] : files) root.write(name, withRoot(content));
}

std::vector<std::string> httpEntries(const ServerIdentity& identity) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(identity.numHttpPort));
  for (int i = 0; i < identity.numHttpPort; ++i) {
    out.push_back(entry(identity.http[i].ipAddressName, identity.http[i].ipAddress,
                        identity.http[i].httpPort, identity.http[i].ibmPortFlag));
  }
  return out;
}

std::vector<std::string> sslEntries(const ServerIdentity& identity) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(identity.sslNumHttpPort));
  for (int i = 0; i < identity.sslNumHttpPort; ++i) {
    out.push_back(entry(identity.ssl[i].sslIpAddressName, identity.ssl[i].sslIpAddress,
                        identity.ssl[i].sslHttpPort, kOrdinaryPortFlag));
  }
  return out;
}

std::vector<std::string> httpEntries() { return httpEntries(serverIdentity); }
std::vector<std::string> sslEntries() { return sslEntries(serverIdentity); }

std::string summary(const ServerIdentity& identity) {
  std::string out = std::string("root ") + identity.rootDir + " http";
  for (const std::string& text : httpEntries(identity)) out += " " + text;
  out += " ssl";
  for (const std::string& text : sslEntries(identity)) out += " " + text;
  out += " max " + std::to_string(identity.maxNumProcess) + " semaphores " +
         std::to_string(identity.numSemaphores) + " user " + identity.workerUser + ":" +
         identity.workerGroup + " pid file " + identity.serverPidFile;
  return out;
}

LogWatch::LogWatch() {
  struct stat info;
  // A log that does not exist yet counts as empty, so lines() then starts from its first byte.
  offset_ = ::stat(logPath().c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

std::vector<std::string> LogWatch::lines() const {
  std::ifstream in(logPath(), std::ios::binary);
  in.seekg(offset_);
  std::vector<std::string> out;
  std::string line;
  // "dd/mm/yyyy hh:mm:ss  " precedes every text.
  constexpr size_t kStampLength = 21;
  // The stamp is 10 + 1 + 8 + 2 = 21 characters. A shorter line is kept whole, since substr would
  // throw for a start beyond its end.
  while (std::getline(in, line))
    out.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  return out;
}

bool LogWatch::contains(const std::string& text) const {
  // The comparison is with whole lines, so the expected text must include any trailing blank.
  std::vector<std::string> all = lines();
  return std::find(all.begin(), all.end(), text) != all.end();
}

const std::string& agentDirForTests() { return agentDirectory; }

}  // namespace vostrel::testing

int main(int argc, char** argv) {
  // The agent directory is read once per process, at the first log line.
  vostrel::testing::agentDirectory = vostrel::testing::makeTempDir("vostrel-agent-XXXXXX");
  std::filesystem::create_directories(vostrel::testing::agentDirectory + "/logs");
  setenv("VOSTREL_AGENT_DIR", vostrel::testing::agentDirectory.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(vostrel::testing::agentDirectory, ignored);
  return result;
}
