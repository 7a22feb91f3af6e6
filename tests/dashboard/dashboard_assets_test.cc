// dashboard_assets_test.cc -- the files compiled into the agent: the page at
// "/", a type for each, every file the page loads present, nothing loaded from
// elsewhere, and the bytes equal to the sources they were built from.
#include "agent/export/dashboard_assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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

// Whether `body` holds `marker` where a URL could begin ("ws:" in "rows:" is
// no URL): at the start or after a character that cannot be part of a word.
bool holdsUrlMarker(std::string_view body, std::string_view marker) {
  for (std::size_t at = body.find(marker); at != std::string_view::npos;
       at = body.find(marker, at + 1)) {
    if (at == 0 || !(std::isalnum(static_cast<unsigned char>(body[at - 1])) ||
                     body[at - 1] == '_' || body[at - 1] == '-' || body[at - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The texts quoted after each `opener` ("src=\"" and the like) in `body`.
void quotedAfter(std::string_view body, std::string_view opener, std::set<std::string>& out) {
  for (std::size_t at = body.find(opener); at != std::string_view::npos;
       at = body.find(opener, at + 1)) {
    std::size_t start = at + opener.size();
    std::size_t end = body.find(body[start - 1], start);
    if (end != std::string_view::npos) out.insert(std::string(body.substr(start, end - start)));
  }
}

// Every file the page names (links, scripts, module imports) is served, and
// none comes from another host: the page must work with no network.
TEST(DashboardAssets, ThePageLoadsOnlyWhatTheAgentServes) {
  std::set<std::string> named;
  for (const Served& served : kServed) {
    const Asset* asset = findDashboardAsset(served.path);
    ASSERT_NE(asset, nullptr) << served.path;
    for (std::string_view scheme :
         {"http:", "https:", "ws:", "wss:", "ftp:", "\"//", "'//", "(//"}) {
      EXPECT_FALSE(holdsUrlMarker(asset->body, scheme))
          << served.path << " names another host (" << scheme << ")";
    }
    for (std::string_view opener : {"href=\"", "src=\"", "from \"", "import(\""}) {
      quotedAfter(asset->body, opener, named);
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
