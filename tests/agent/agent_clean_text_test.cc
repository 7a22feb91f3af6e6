// agent_clean_text_test.cc -- text others can write (descriptor files, run records, the
// configuration) is refused where it is read unless it is UTF-8 without control characters,
// and the outputs (JSON, /metrics, the terminal) hold even when some slips through.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/cli/table_view.h"
#include "agent/export/api_json.h"
#include "agent/export/metrics_text.h"
#include "agent/files/clean_text.h"
#include "agent/identity/descriptor.h"
#include "agent/identity/server_identity.h"
#include "tests/agent/agent_process.h"

namespace vostrel::agent {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  bool clean;
  const char* terminal;  // as escapeForTerminal writes it
  const char* replaced;  // as replaceUnclean writes it
};

const TextCase kTexts[] = {
    {"ascii", "127.0.0.1:80", true, "127.0.0.1:80", "127.0.0.1:80"},
    {"two-byte letter", "caf\xc3\xa9", true, "caf\xc3\xa9", "caf\xc3\xa9"},
    {"four-byte sign", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"backslash", "a\\b", true, "a\\\\b", "a\\b"},
    {"stray bytes", "\xff\xfe:80", false, "\\xff\\xfe:80", "\xef\xbf\xbd\xef\xbf\xbd:80"},
    {"bad continuation", "\xc3\x28", false, "\\xc3(", "\xef\xbf\xbd("},
    {"overlong slash", "\xc0\xaf", false, "\\xc0\\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"overlong three bytes", "\xe0\x80\xaf", false, "\\xe0\\x80\\xaf",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", false, "\\xed\\xa0\\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"cut short", "x\xe2\x82", false, "x\\xe2\\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
    {"escape", "\x1b[2Jx", false, "\\x1b[2Jx", "\xef\xbf\xbd[2Jx"},
    {"line feed", "a\nb", false, "a\\x0ab",
     "a\xef\xbf\xbd"
     "b"},
    {"nul", std::string("a\0b", 3), false, "a\\x00b",
     "a\xef\xbf\xbd"
     "b"},
    {"delete", "a\x7f", false, "a\\x7f", "a\xef\xbf\xbd"},
    {"C1 control", "a\xc2\x9b", false, "a\\xc2\\x9b", "a\xef\xbf\xbd\xef\xbf\xbd"},
    {"last before C1 ends", "\xc2\xa0", true, "\xc2\xa0", "\xc2\xa0"},
};

TEST(CleanText, CheckedEscapedAndReplaced) {
  for (const auto& c : kTexts) {
    EXPECT_EQ(isCleanText(c.text), c.clean) << c.name;
    EXPECT_EQ(escapeForTerminal(c.text), c.terminal) << c.name;
    EXPECT_EQ(replaceUnclean(c.text), c.replaced) << c.name;
    EXPECT_TRUE(isCleanText(replaceUnclean(c.text))) << c.name;
  }
  EXPECT_TRUE(isCleanText(std::string(300, 'a'), 300));
  EXPECT_FALSE(isCleanText(std::string(301, 'a'), 300));
}

struct DescriptorCase {
  const char* name;
  std::string text;
  bool taken;
};

const std::string kRequired = "Shmid=5\nStructures=2\n";
const DescriptorCase kDescriptors[] = {
    {"plain", "Listen=127.0.0.1:80,[::1]:443\nServer_Type=APACHE\n" + kRequired, true},
    {"host name", "Listen=www.caf\xc3\xa9.test:80\nServer_Type=NETSCAPE\n" + kRequired, true},
    {"stray bytes in Listen", "Listen=\xff\xfe:80\nServer_Type=APACHE\n" + kRequired, false},
    {"escape in Listen", "Listen=127.0.0.1:80,\x1b]0;owned\x07:81\n" + kRequired, false},
    {"carriage return in Listen", "Listen=127.0.0.1:80\r\n" + kRequired, false},
    {"bad Server_Type", "Listen=127.0.0.1:80\nServer_Type=\xc3\x28\n" + kRequired, false},
    {"Server_Type with a control",
     "Server_Type=APA\x01"
     "CHE\n" +
         kRequired,
     false},
    {"long Listen entry", "Listen=" + std::string(400, 'a') + ":80\n" + kRequired, false},
};

TEST(DescriptorText, UncleanTextRefusesTheFileAndSaysWhy) {
  for (const auto& c : kDescriptors) {
    std::string why;
    auto d = parseDescriptor(c.text, &why);
    EXPECT_EQ(d.has_value(), c.taken) << c.name;
    if (c.taken) continue;
    EXPECT_NE(why.find("is not UTF-8 text"), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(isCleanText(why)) << c.name << ": the reason itself reaches a log";
  }
}

TEST(RunRecordText, UncleanTextRefusesTheRecord) {
  const std::string good = "Root=/srv/www/\nFamily=nginx\nConfig=/etc/nginx/nginx.conf\n";
  ASSERT_TRUE(parseRunRecord(good).has_value());
  for (const std::string& bad :
       {std::string("Root=/srv/\xff/\nFamily=nginx\n"),
        std::string("Root=/srv/\nFamily=ng\xc3\x28\n"),
        std::string("Root=/srv/\nFamily=nginx\nConfig=/etc/\x1b[31m\n"),
        std::string("Root=/srv/\nFamily=nginx\nState=/run/\xed\xa0\x80\n")}) {
    EXPECT_FALSE(parseRunRecord(bad).has_value()) << escapeForTerminal(bad);
  }
}

// A view whose texts were never checked (as if a reader let them through): every output still
// holds, and only the bad bytes are lost.
TEST(OutputsOfUncheckedText, JsonMetricsAndTablesHold) {
  StatsView view;
  ServerView server;
  server.name = "evil\xff\xfe\x1b[2J";
  server.family = "\xc3\x28";
  server.root = "/srv/\x1b]0;x\x07/";
  server.descriptor.pid = 4242;
  server.descriptor.shmid = 1234;
  server.descriptor.structures = 1;
  server.descriptor.endpoints.push_back({"\xff\xfe", 80});
  server.state = ServerState::kAlive;
  view.servers.push_back(server);

  const std::string metrics = metricsText(view);
  int status = -1;
  const std::string complaints = testing::promtoolCheck(metrics, &status);
  EXPECT_EQ(status, 0) << complaints;
  for (std::size_t at = 0, end; at < metrics.size(); at = end + 1) {
    end = metrics.find('\n', at);
    EXPECT_TRUE(isCleanText(metrics.substr(at, end - at), 1 << 20)) << metrics.substr(at, end - at);
  }
  EXPECT_NE(metrics.find("server=\"evil\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd[2J\""),
            std::string::npos)
      << metrics;

  const std::string json =
      serversJson(view).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;

  for (const std::string& table : {serversTable(view), statsTable(view)}) {
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
    EXPECT_NE(table.find("evil\\xff\\xfe\\x1b[2J"), std::string::npos) << table;
  }
  EXPECT_NE(serversTable(view).find("\\xff\\xfe:80"), std::string::npos) << serversTable(view);
}

}  // namespace
}  // namespace vostrel::agent
