// dashboard_assets_test.cc -- the files compiled into the agent: the page at
// "/", a type for each, every file the page loads present, nothing loaded from
// elsewhere, and the bytes equal to the sources they were built from.
#include "agent/dashboard_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vostrel::agent {
namespace {

const char* const kSourceDir = VOSTREL_DASHBOARD_SOURCE_DIR;

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(kSourceDir) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Served {
  const char* path;
  const char* file;
  const char* type;
};

constexpr Served kServed[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/chart.js", "chart.js", "text/javascript; charset=utf-8"},
    {"/figures.js", "figures.js", "text/javascript; charset=utf-8"},
    {"/format.js", "format.js", "text/javascript; charset=utf-8"},
};

TEST(DashboardAssets, EachFileIsServedWholeWithItsType) {
  for (const Served& served : kServed) {
    SCOPED_TRACE(served.path);
    const Asset* asset = findDashboardAsset(served.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, served.path);
    EXPECT_EQ(asset->contentType, served.type);
    std::string source = sourceFile(served.file);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(asset->body, source);  // byte for byte, no terminator appended
  }
}

TEST(DashboardAssets, UnknownPathsAreNotFound) {
  for (const char* path : {"", "/index.html", "/app.js/", "/APP.JS", "/../app.js", "/metrics",
                           "/api/v1/stats", "app.js", "/app.js?x=1"}) {
    EXPECT_EQ(findDashboardAsset(path), nullptr) << path;
  }
}

// Every file the page names (links, scripts, module imports) is served, and
// none comes from another host: the page must work with no network.
TEST(DashboardAssets, ThePageLoadsOnlyWhatTheAgentServes) {
  const std::regex reference(R"re((?:href|src)="([^"]*)"|from "([^"]*)"|import\("([^"]*)")re");
  const std::regex external(R"re(\b(?:https?|wss?|ftp):|"//|'//|url\(\s*['"]?//)re");
  std::set<std::string> named;
  for (const Served& served : kServed) {
    const Asset* asset = findDashboardAsset(served.path);
    ASSERT_NE(asset, nullptr) << served.path;
    std::string body(asset->body);
    EXPECT_FALSE(std::regex_search(body, external)) << served.path << " names another host";
    for (auto it = std::sregex_iterator(body.begin(), body.end(), reference);
         it != std::sregex_iterator(); ++it) {
      for (std::size_t group = 1; group <= 3; ++group) {
        if ((*it)[group].matched) named.insert((*it)[group].str());
      }
    }
  }
  EXPECT_TRUE(named.count("/app.js")) << "the page does not load its script";
  EXPECT_TRUE(named.count("./chart.js")) << "the script does not import the charts";
  for (const std::string& name : named) {
    if (name.rfind("data:", 0) == 0) continue;                        // inline, loads nothing
    if (name.rfind("/api/", 0) == 0 || name == "/metrics") continue;  // the agent's own API
    std::string path = name.rfind("./", 0) == 0 ? name.substr(1) : name;
    EXPECT_NE(findDashboardAsset(path), nullptr) << "the page loads " << name << ", not served";
  }
}

}  // namespace
}  // namespace vostrel::agent
