// http2_flights_test.cc -- real clients' connections, recorded against Debian's nginx and
// apache2 (tests/common/http2_flights), read as recorded, cut at every point of each side's
// first reads, cut at random, and byte by byte: the same requests and answers every time, as the
// servers' access logs list them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/http2/http2_connection.h"
#include "tests/common/http2_test_frames.h"

namespace vostrel {
namespace {

using namespace http2test;  // NOLINT: the frame builders read as a language of their own
using Lines = std::vector<std::string>;

struct FlightCase {
  const char* name;  // the file, without .txt
  // What each stream was, in the order streams opened: "GET site /path -> 200", "-> reset c 8"
  // for a stream reset before its answer, "-> none" for one left unanswered. A stream opened
  // by the Upgrade has no request line: "(upgrade) -> 200".
  std::vector<std::string> exchanges;
  int openAtEnd;
};

const std::string kChromiumSite = "127.0.0.1:18473";

const FlightCase kFlights[] = {
    {"chromium_nginx",
     {"GET " + kChromiumSite + " /page.html -> 200", "GET " + kChromiumSite + " /img1.png -> 200",
      "GET " + kChromiumSite + " /img2.png -> 200", "GET " + kChromiumSite + " /img3.png -> 200",
      "GET " + kChromiumSite + " /img4.png -> 200", "GET " + kChromiumSite + " /img5.png -> 200",
      "GET " + kChromiumSite + " /nothere.png -> 404",
      "GET " + kChromiumSite + " /favicon.ico -> reset c 8"},
     0},
    {"curl_nginx", {"GET site-a.test /index.html -> 200"}, 0},
    {"curl_upgrade_apache", {"(upgrade) -> 200"}, 0},
    {"h2load_apache",
     {"GET site-b.test /index.html -> 200", "GET site-b.test /index.html -> 200",
      "GET site-b.test /index.html -> 200", "GET site-b.test /index.html -> 200"},
     0},
    {"h2load_nginx",
     {"GET site-a.test /index.html -> 200", "GET site-a.test /index.html -> 200",
      "GET site-a.test /index.html -> 200", "GET site-a.test /index.html -> 200",
      "GET site-a.test /index.html -> 200", "GET site-a.test /index.html -> 200"},
     0},
    {"nghttp_nginx",
     {"GET site-a.test /index.html -> 200", "GET site-a.test /big.txt -> 200",
      "GET site-a.test /missing -> 404"},
     0},
    {"nghttp_post_nginx", {"POST site-a.test /index.html -> 405"}, 0},
    // apache2 answers the upgraded request and goes away (last stream 1) before the second.
    {"nghttp_upgrade_apache", {"(upgrade) -> 200", "GET site-b.test /missing -> none"}, 1},
};

void PrintTo(const FlightCase& c, std::ostream* out) { *out << c.name; }

Flight load(const FlightCase& c) {
  return readFlight(std::string(VOSTREL_SOURCE_DIR) + "/tests/common/http2_flights/" + c.name +
                    ".txt");
}

// One run over the recorded chunks; chunk `cutChunk` (or every chunk, when -1 and a generator
// is given) is fed in pieces.
struct Run {
  Recorder r;
  std::unique_ptr<Http2Connection> c = std::make_unique<Http2Connection>();
  uint64_t fed[2] = {0, 0};
};

std::unique_ptr<Run> replay(const Flight& f,
                            const std::function<std::vector<size_t>(size_t, size_t)>& cutsOf) {
  auto run = std::make_unique<Run>();
  if (f.upgraded) {
    http2StartUpgraded(*run->c, f.upgradeSettings.data(), f.upgradeSettings.size());
    run->r.opened(1, 0);
  } else {
    http2Start(*run->c);
  }
  for (size_t i = 0; i < f.chunks.size(); ++i) {
    const Chunk& chunk = f.chunks[i];
    run->fed[static_cast<int>(chunk.side)] += chunk.bytes.size();
    feedCut(*run->c, run->r, chunk.side, chunk.bytes, cutsOf(i, chunk.bytes.size()));
  }
  return run;
}

std::vector<size_t> noCuts(size_t, size_t) { return {}; }

// The streams' stories out of the events.
std::vector<std::string> exchangesOf(const Recorder& r, bool upgraded) {
  std::vector<uint32_t> order;
  std::map<uint32_t, std::string> request, answer;
  if (upgraded) {
    order.push_back(1);
    request[1] = "(upgrade)";
  }
  for (const std::string& line : r.lines) {
    std::istringstream in(line);
    std::string kind, stream;
    in >> kind;
    if (kind == "request") {
      std::string method, authority, path;
      in >> stream >> method >> authority >> path;
      uint32_t id = static_cast<uint32_t>(std::stoul(stream));
      order.push_back(id);
      request[id] = method + " " + authority + " " + path;
    } else if (kind == "response") {
      std::string status, vo, interim;
      in >> stream >> status >> vo >> interim;
      uint32_t id = static_cast<uint32_t>(std::stoul(stream));
      if (interim != "interim" && answer.count(id) == 0) answer[id] = status;
    } else if (kind == "reset") {
      std::string side, code;
      in >> side >> stream >> code;
      uint32_t id = static_cast<uint32_t>(std::stoul(stream));
      if (answer.count(id) == 0 && request.count(id) != 0)
        answer[id] = "reset " + side + " " + code;
    }
  }
  std::vector<std::string> out;
  for (uint32_t id : order) {
    out.push_back(request[id] + " -> " + (answer.count(id) != 0 ? answer[id] : "none"));
  }
  return out;
}

class Http2Flight : public ::testing::TestWithParam<FlightCase> {};

TEST_P(Http2Flight, AsRecordedTellsWhatTheAccessLogShows) {
  const FlightCase& c = GetParam();
  Flight f = load(c);
  ASSERT_FALSE(f.chunks.empty());
  auto run = replay(f, noCuts);
  EXPECT_FALSE(http2BytesOnly(*run->c)) << static_cast<int>(http2FailureOf(*run->c));
  EXPECT_EQ(exchangesOf(run->r, f.upgraded), c.exchanges);
  EXPECT_EQ(http2OpenStreams(*run->c), c.openAtEnd);
  EXPECT_EQ(run->r.bytes[0], run->fed[0]);
  EXPECT_EQ(run->r.bytes[1], run->fed[1]);
}

// Every cut in the first KiB of each side's first two reads (the prefaces, SETTINGS, the first
// header blocks), one at a time: the same events, the bytes merged per stream.
TEST_P(Http2Flight, EveryCutOfTheFirstReadsTellsTheSame) {
  Flight f = load(GetParam());
  const Lines expected = replay(f, noCuts)->r.merged();
  std::vector<size_t> firstReads;
  int seen[2] = {0, 0};
  for (size_t i = 0; i < f.chunks.size(); ++i) {
    if (seen[static_cast<int>(f.chunks[i].side)]++ < 2) firstReads.push_back(i);
  }
  for (size_t chunk : firstReads) {
    size_t limit = std::min<size_t>(f.chunks[chunk].bytes.size(), 1024);
    for (size_t at = 1; at < limit; ++at) {
      auto run = replay(f, [&](size_t i, size_t) {
        return i == chunk ? std::vector<size_t>{at} : std::vector<size_t>{};
      });
      ASSERT_EQ(run->r.merged(), expected) << "read " << chunk << " cut at " << at;
    }
  }
}

TEST_P(Http2Flight, RandomCutsAndByteByByteTellTheSame) {
  Flight f = load(GetParam());
  const Lines expected = replay(f, noCuts)->r.merged();
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    auto run = replay(f, [&](size_t, size_t size) {
      std::vector<size_t> cuts;
      for (size_t at = 1 + random() % 40; at < size; at += 1 + random() % 40) cuts.push_back(at);
      return cuts;
    });
    ASSERT_EQ(run->r.merged(), expected) << "seed " << seed;
  }
  auto bytewise = replay(f, [](size_t, size_t size) {
    std::vector<size_t> cuts;
    for (size_t at = 1; at < size; ++at) cuts.push_back(at);
    return cuts;
  });
  EXPECT_EQ(bytewise->r.merged(), expected);
}

// All of one side's recorded bytes in a single feed, before the other side's (the server's
// after the client's): a connection in one piece each way.
TEST_P(Http2Flight, EachSideInOnePieceTellsTheSameHeads) {
  const FlightCase& c = GetParam();
  Flight f = load(c);
  Flight joined;
  joined.upgraded = f.upgraded;
  joined.upgradeSettings = f.upgradeSettings;
  Bytes sides[2];
  for (const Chunk& chunk : f.chunks) sides[static_cast<int>(chunk.side)] += chunk.bytes;
  joined.chunks = {{Http2Side::kClient, sides[0]}, {Http2Side::kServer, sides[1]}};
  auto run = replay(joined, noCuts);
  EXPECT_FALSE(http2BytesOnly(*run->c));
  // Resets the client sent before an answer came are now read before it: compare requests.
  std::vector<std::string> requests, expected;
  for (const std::string& e : exchangesOf(run->r, f.upgraded)) {
    requests.push_back(e.substr(0, e.find(" -> ")));
  }
  for (const std::string& e : c.exchanges) expected.push_back(e.substr(0, e.find(" -> ")));
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(run->r.bytes[0], sides[0].size());
  EXPECT_EQ(run->r.bytes[1], sides[1].size());
}

INSTANTIATE_TEST_SUITE_P(Recorded, Http2Flight, ::testing::ValuesIn(kFlights),
                         [](const ::testing::TestParamInfo<FlightCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vostrel
