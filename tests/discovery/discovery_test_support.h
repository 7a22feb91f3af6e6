// discovery_test_support.h -- a temporary server root, the environment of one
// identification run, the tables it left and the log lines it wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/base/server_identity.h"

namespace vostrel::testing {

// A fresh directory that stands for a server root; removed with its contents.
class ServerRoot {
 public:
  ServerRoot();
  ~ServerRoot();
  ServerRoot(const ServerRoot&) = delete;
  ServerRoot& operator=(const ServerRoot&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/relative, creating directories on the way.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Unsets every variable the readers look at, then sets `values`.
void setReaderEnvironment(const std::map<std::string, std::string>& values);

// Entries as "text=address:port", address "any" for the all-ones value; HTTP
// entries marked 3 end in "/3" (other marks other than -1 as "/<mark>").
std::vector<std::string> httpEntries(const ServerIdentity& identity);
std::vector<std::string> sslEntries(const ServerIdentity& identity);
// The same of the process's serverIdentity.
std::vector<std::string> httpEntries();
std::vector<std::string> sslEntries();

// What a reader finds, in one line: root, entries, limits, worker user and group.
std::string summary(const ServerIdentity& identity);

// Log texts (time stamps removed) written after construction.
class LogWatch {
 public:
  LogWatch();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  long offset_;
};

// A reader's test: each starts and ends with nothing identified and no reader variable set, and
// runs the identification of `webServer` (WEB_SERVER, none when empty) on a scratch root.
class ReaderTest : public ::testing::Test {
 protected:
  explicit ReaderTest(std::string webServer = {}) : webServer_(std::move(webServer)) {}
  void SetUp() override;
  void TearDown() override;

  // getWebServerInfo with WEB_SERVER (unless `environment` names one or there is none),
  // WEB_SERVER_ROOT and `environment`.
  void run(std::map<std::string, std::string> environment = {});
  // The reader by itself on the root, with WEB_SERVER_ROOT and `environment` set: the identity
  // it returns (the process's serverIdentity stays as it was).
  ServerIdentity read(ServerIdentity (*reader)(const ServerIdentity&),
                      std::map<std::string, std::string> environment = {});
  // "@" in a fixture text or an expected log line stands for the root.
  std::string withRoot(std::string text) const;
  // Writes each file below the root, "@" standing for the root.
  void write(const std::map<std::string, std::string>& files) const;

  ServerRoot root;

 private:
  std::string webServer_;
};

// Case tables print by their name in failure messages (bring it in with
// `using testing::PrintTo;` next to the case type).
template <typename Case>
requires requires(const Case& c) { *static_cast<std::ostream*>(nullptr) << c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Directory the test program pointed VOSTREL_AGENT_DIR at.
const std::string& agentDirForTests();

}  // namespace vostrel::testing
