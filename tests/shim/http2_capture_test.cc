// http2_capture_test.cc -- HTTP/2 conversations through the hooks, frame by frame: streams as
// requests at their sites and categories, answered out of order, interim heads, vo-status,
// per-stream bytes, resets by either side, streams left unanswered at the close; h2c by
// Upgrade (stream 1 is the upgraded request) against a 101 to another protocol; the pool.
#include "shim/http2_capture.h"

#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/counting/counting.h"
#include "shim/http2_pool.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

// These are the 24 bytes a client sends first on an HTTP/2 connection. The opening test relies on
// that length when it works out its cut point.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The values go on the wire as they stand, in the frame header's type byte. GOAWAY, type 7, is
// written as a plain number in goaway().
enum : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4 };
// Flag bits depend on the frame type: bit 1 ends the stream on DATA and HEADERS, but on a SETTINGS
// frame the same bit means ACK, which one case below uses.
enum : uint8_t { kEndStream = 1, kEndHeaders = 4 };

// Builds one frame: a nine-byte header, then the payload. The header holds a 24-bit length, type,
// flags and a 32-bit stream id, high byte first. A DATA frame of 40 bytes ending stream 3 starts
// 00 00 28 00 01 00 00 00 03 and is 49 bytes long. The length covers the payload alone, so
// expected byte counts must add the nine.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const auto length = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

// HPACK literals without indexing, new names (RFC 7541 6.2.2), no Huffman.
std::string literal(const std::string& name, const std::string& value) {
  // Each length is a single byte whose top bit would announce Huffman coding and whose value 127
  // would announce further length bytes, so names and values must stay below 127 bytes. The pair
  // :path and /x becomes 00 05 :path 02 /x, ten bytes.
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

// The authority chooses the site and the path its categories. Passing false for endStream leaves
// the client's side of the stream open, as for a request with a body still to come.
std::string request(uint32_t stream, const std::string& authority, const std::string& path,
                    bool endStream = true) {
  std::string block = literal(":method", "GET") + literal(":scheme", "http") +
                      literal(":authority", authority) + literal(":path", path);
  // END_HEADERS is set in both cases, so the whole header block is in this one frame and no
  // CONTINUATION follows.
  return frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), stream, block);
}

// :status from the static table (index 8: 200, 13: 404), or a literal with that name.
std::string response(uint32_t stream, const std::string& status, bool endStream = false,
                     const std::string& more = "") {
  std::string block;
  if (status == "200") {
    // An indexed field is one byte, 0x80 plus the table index: index 8 gives 0x88 here, index 13
    // gives 0x8d below.
    block = "\x88";
  } else if (status == "404") {
    block = "\x8d";
  } else {
    // Byte 08 is a literal without indexing that takes its name from table entry 8. Status 103
    // becomes 08 03 and the three digits, five bytes.
    block = std::string("\x08", 1) + static_cast<char>(status.size()) + status;
  }
  // The extra fields follow the status because HTTP/2 requires pseudo-header fields to come before
  // ordinary ones.
  return frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), stream, block + more);
}

std::string reset(uint32_t stream) {
  // The explicit count of 4 is needed: the payload starts with zero bytes, at which a plain C
  // string would end.
  return frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

// Nine bytes on stream 0, sent by both sides. They belong to no request, so they show in the
// process's byte counts and in no site's.
const std::string kEmptySettings = frame(kSettings, 0, 0, "");

// Keeps both ends of its connections in open_, so that a test which stops early at a failed
// assertion still leaves no descriptor behind for the next one.
class Http2CaptureTest : public testing::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    ASSERT_TRUE(reserveHttp2Pool());  // what start-up does
  }
  void TearDown() override {
    // These calls reach the close hook too, so they come before the base class takes its state
    // down.
    for (int fd : open_) close(fd);
    HookTest::TearDown();
  }
  // Accepts on the measured HTTP listen socket, kind 2. The result is the server's descriptor,
  // whose slot holds the counters; *client receives the other end.
  int connect(int* client) {
    int server = acceptConnection(2, client);
    open_.push_back(server);
    open_.push_back(*client);
    return server;
  }
  // One call is one pass through the write hook, so a test chooses how the server's bytes are cut
  // by how it splits its puts. The assertion leaves this helper alone, and the calling test goes
  // on.
  void put(int server, const std::string& bytes) {
    ASSERT_EQ(write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeServer(int server) {
    close(server);
    // The number must leave the list at once: the system may give it to the next connection, and
    // TearDown would otherwise close it a second time.
    std::erase(open_, server);
  }
  std::vector<int> open_;
};

// Adds up the site's categories, so one waiting request counts once per category it matches:
// /a/b.gif at site 0 gives 3, /x at site 1 gives 1, and a path matching no category gives 0.
int32_t pendingOf(const WorkingResult& r, int site) {
  int32_t sum = 0;
  for (int k = 0; k < kMaxCategories; ++k) sum += countRead(r.categoryCounters[site][k].pending);
  return sum;
}

// Follows one connection through five streams, checking the same record after each stage. The
// counts are cumulative, so a request added early on shifts the expectations further down.
TEST_F(Http2CaptureTest, PriorKnowledgeStreamsAreRequestsAnsweredInAnyOrder) {
  int client = -1;
  int server = connect(&client);
  const std::string alphaGif = request(1, "alpha", "/a/b.gif");  // categories 0, 1 and 2
  const std::string betaX = request(3, "beta", "/x");            // beta, category 0
  const std::string opening = kPreface + kEmptySettings + alphaGif + betaX;
  // Cut inside the first HEADERS frame's header: the reader follows any cut.
  deliver(client, server, opening.substr(0, 24 + 9 + 5));
  // The offset is the preface (24), the SETTINGS frame (9) and five bytes of the next header.
  // Length, type and flags have thus arrived in the first read, while the stream id comes with
  // this one.
  deliver(client, server, opening.substr(24 + 9 + 5));
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 1);
  for (int k : {0, 1, 2}) EXPECT_EQ(countRead(r.categoryCounters[0][k].requests), 1) << k;
  // Both sites have a request on this connection, but the connection itself is counted at the site
  // of its first request.
  EXPECT_EQ(countRead(r.siteCounters[0].connections), 1) << "the connection's first site";
  EXPECT_EQ(countRead(r.siteCounters[1].connections), 0);
  EXPECT_EQ(pendingOf(r, 0), 3);
  EXPECT_EQ(pendingOf(r, 1), 1);
  // A site receives its own HEADERS frames: 9 + 61 = 70 bytes for alpha and 9 + 54 = 63 for beta.
  // The process total of 166 also holds the 33 bytes of preface and SETTINGS.
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), static_cast<int32_t>(alphaGif.size()));
  EXPECT_EQ(countRead(r.siteCounters[1].bytesReceived), static_cast<int32_t>(betaX.size()));
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), static_cast<int32_t>(opening.size()));

  // Beta's answer first; alpha's after an interim 103, its 200 made a 5xx by vo-status.
  const std::string betaAnswer =
      response(3, "404") + frame(kData, kEndStream, 3, std::string(40, 'n'));
  const std::string early = response(1, "103");
  const std::string alphaAnswer = response(1, "200", false, literal("vo-status", "503")) +
                                  frame(kData, 0, 1, std::string(100, 'g')) +
                                  frame(kData, kEndStream, 1, std::string(7, 'g'));
  put(server, kEmptySettings + betaAnswer + early);
  EXPECT_EQ(countRead(r.siteCounters[1].status4xx), 1);
  EXPECT_EQ(pendingOf(r, 1), 0);
  // Stream 1 has received its 103 by now and still waits in all three of its categories.
  EXPECT_EQ(pendingOf(r, 0), 3) << "an interim head answers nothing";
  put(server, alphaAnswer);
  // The vo-status field of 503 outweighs the 200 in the same head, so the answer counts as a
  // server error in the site, the process and the three categories.
  EXPECT_EQ(countRead(r.siteCounters[0].status5xx), 1);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 1);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1);
  EXPECT_EQ(pendingOf(r, 0), 0);
  for (int k : {0, 1, 2}) EXPECT_EQ(countRead(r.categoryCounters[0][k].errors), 1) << k;
  EXPECT_EQ(countRead(r.siteCounters[1].bytesSent), static_cast<int32_t>(betaAnswer.size()));
  // The interim head is no answer but its bytes are the stream's: 14 + 150 = 164. Beta has 10 + 49
  // = 59, and with the nine SETTINGS bytes the process has 232.
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent),
            static_cast<int32_t>(early.size() + alphaAnswer.size()));
  EXPECT_EQ(countRead(r.globalCounters.bytesSent),
            static_cast<int32_t>(kEmptySettings.size() + betaAnswer.size() + early.size() +
                                 alphaAnswer.size()));

  // A stream the client resets before its answer is an abort; one the server resets is not;
  // one still waiting at the close is.
  deliver(client, server, request(5, "alpha", "/a") + reset(5) + request(7, "www.alpha", "/zz"));
  put(server, reset(7));
  deliver(client, server, request(9, "beta", "/y"));
  EXPECT_EQ(countRead(r.globalCounters.requests), 5);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].aborted), 1);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].aborted), 1);
  EXPECT_EQ(pendingOf(r, 0), 0) << "the server's reset settles its stream";
  EXPECT_EQ(pendingOf(r, 1), 1);
  // An entry belongs to the connection, not to a stream: five streams have used one.
  EXPECT_EQ(http2EntriesInUse(), 1);
  closeServer(server);
  // The record is read after the close because that is when stream 9, still unanswered, becomes
  // the second abort. Stream 5 was the first.
  EXPECT_EQ(countRead(r.globalCounters.aborted), 2);
  EXPECT_EQ(countRead(r.siteCounters[1].aborted), 1);
  EXPECT_EQ(countRead(r.categoryCounters[1][0].aborted), 1);
  EXPECT_EQ(pendingOf(r, 1), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].aborted), 1) << "answered and reset streams: no abort";
  EXPECT_EQ(http2EntriesInUse(), 0) << "the entry is given back at the close";
}

// The HTTP/1.1 request is counted when it is read and stays pending across the switch. The answer
// on stream 1 then settles it without a second request being counted, so the total is 2 with
// stream 3.
TEST_F(Http2CaptureTest, AnUpgradedRequestIsAnsweredOnStreamOne) {
  int client = -1;
  int server = connect(&client);
  deliver(client, server,
          "GET /a HTTP/1.1\r\nHost: alpha\r\nConnection: Upgrade, HTTP2-Settings\r\n"
          "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
  WorkingResult& r = resultOf(server);
  // The server's SETTINGS frame follows the 101 in the same write, ahead of the client's preface,
  // so the switch is visible from the server's side first.
  put(server, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n" +
                  kEmptySettings);
  EXPECT_EQ(pendingOf(r, 0), 1) << "the 101 is no answer: stream 1's answer is";
  deliver(client, server, kPreface + kEmptySettings + request(3, "beta", "/x"));
  // The 404 on stream 1 must land at alpha, the Host of the upgraded request, since no HEADERS
  // frame from the client ever named a site for that stream.
  put(server, response(1, "404", true) + response(3, "200", true));
  EXPECT_EQ(countRead(r.globalCounters.requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), 1);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 1);
  EXPECT_EQ(pendingOf(r, 0), 0);
  EXPECT_EQ(pendingOf(r, 1), 0);
  closeServer(server);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
  EXPECT_EQ(http2EntriesInUse(), 0);
}

// A 101 to anything but h2c answers its request; the connection is bytes only from there.
TEST_F(Http2CaptureTest, ASwitchToAnotherProtocolIsAnsweredByItsHundredAndOne) {
  struct Case {
    const char* name;
    std::string after;  // what the server writes after the 101's head
  };
  // The cases differ in the first bytes after the 101. The second is well-formed HTTP/2, yet an
  // acknowledgement cannot open a server's side, so it must not make the connection an HTTP/2 one.
  const std::vector<Case> cases = {
      {"a WebSocket frame", "\x81\x05hello"},
      {"a SETTINGS ACK (not a server's first frame)", frame(kSettings, 1, 0, "")},
      {"nothing before the close", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinitializeAll();
    int client = -1;
    int server = connect(&client);
    deliver(client, server,
            "GET /a HTTP/1.1\r\nHost: alpha\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    WorkingResult& r = resultOf(server);
    put(server, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + c.after);
    // The count of 11 (two header bytes, four mask bytes, five of payload) keeps the zero bytes in
    // the string. None of this may be taken for another request.
    deliver(client, server, std::string("\x81\x85\0\0\0\0hello", 11));
    // With nothing written after the 101 the request may still be pending here, so that case is
    // checked after the close alone.
    if (!c.after.empty()) {
      EXPECT_EQ(pendingOf(r, 0), 0);
    }
    put(server, std::string("\x81\x02ok", 4));
    closeServer(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), 1);
    EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
    EXPECT_EQ(pendingOf(r, 0), 0);
    EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
    // A 101 settles the request without falling into an error class.
    EXPECT_EQ(countRead(r.globalCounters.status4xx) + countRead(r.globalCounters.status5xx), 0);
    EXPECT_EQ(http2EntriesInUse(), 0);
  }
}

// With no entry free an HTTP/2 connection is bytes only, counted and logged once.
TEST_F(Http2CaptureTest, AConnectionFindingNoFreeEntryIsBytesOnlyAndCounted) {
  std::vector<int> taken;
  // Empties the pool by taking entries until the answer is negative. The indexes are kept because
  // the pool is shared by the whole test program and must be refilled at the end.
  for (int index = takeHttp2Entry(); index >= 0; index = takeHttp2Entry()) taken.push_back(index);
  // The refusal count runs on through the process, so the test compares a difference. It is read
  // after the loop, whose last take also finds nothing.
  const int64_t refusedBefore = http2Refusals();
  // Two rounds tell the two records apart: the counter must rise by 2 while the log line appears
  // once.
  for (int round = 0; round < 2; ++round) {
    int client = -1;
    int server = connect(&client);
    deliver(client, server, kPreface + kEmptySettings + request(1, "alpha", "/a"));
    put(server, kEmptySettings + response(1, "404", true));
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), 0);
    // Without an entry the streams cannot be followed, so there are no requests, no site bytes
    // and, after the close, no aborts. The process's received bytes still grow.
    EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), 0);
    EXPECT_GT(countRead(r.globalCounters.bytesReceived), 0);
    closeServer(server);
    EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
    reinitializeAll();
  }
  EXPECT_EQ(http2Refusals(), refusedBefore + 2);
  const std::string text = testing::adapterLogText();
  const std::string line = "no HTTP/2 state free";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The search resumes one character past the first match, so anything found would be a second
  // line.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";
  for (int index : taken) returnHttp2Entry(index);
}

// Like reset(), with the error code chosen by the caller, since the code decides whether the
// stream still counts as a request.
std::string resetWith(uint32_t stream, uint32_t code) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>(code >> shift);
  return frame(kRstStream, 0, stream, payload);
}

// Tells the client the highest stream the server will handle: goaway(1) gives up streams 3, 5 and
// above. The frame itself travels on stream 0, with the last stream id and a four-byte error code
// as payload.
std::string goaway(uint32_t lastStream) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>(lastStream >> shift);
  return frame(7, 0, 0, payload + std::string(4, '\0'));  // NO_ERROR
}

// An error code carried in RST_STREAM; the type 7 in goaway() is a separate numbering.
constexpr uint32_t kRefused = 7;
constexpr uint32_t kCancel = 8;
// The server's first SETTINGS: one concurrent stream (SETTINGS_MAX_CONCURRENT_STREAMS = 1).
const std::string kOneStream = frame(kSettings, 0, 0, std::string("\0\x03\0\0\0\x01", 6));

// One side's bytes of a conversation.
struct Step {
  bool fromClient;
  std::string bytes;
};

// The table fills this struct by position, so a field added or moved here must be moved in every
// row as well.
struct RefusalCase {
  const char* name;
  std::vector<Step> steps;  // after the client's preface and SETTINGS
  // An index into steps, counted from 0. With 1, the server's first answer is the step that gets
  // cut.
  int cut;                  // the step fed in two writes (reads), at every point
  int32_t requests;         // at the process once every step is fed
  int32_t alphaRequests;    // site 0
  int32_t betaRequests;     // site 1
  int32_t alphaImages;      // site 0's category 1 (what ends in .gif)
  // Counted per category as pendingOf does, so one open /a/b.gif stream is 3 here but 1 in
  // aborted.
  int32_t alphaPending;     // site 0's categories before the close
  int32_t aborted;          // at the process after the close
};

// Streams the server refuses (REFUSED_STREAM before its answer, or above a GOAWAY's last stream
// id) are no requests, wherever the bytes are cut; other resets and answered streams are.
class Http2RefusalTest : public Http2CaptureTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

// Replays the whole conversation on a new connection for each cut position. A step of n bytes
// gives n runs, so a frame header, a payload and the border between two frames are all cut once.
TEST_P(Http2RefusalTest, RefusedStreamsAreNoRequests) {
  const RefusalCase& c = GetParam();
  const std::string& cutBytes = c.steps[static_cast<size_t>(c.cut)].bytes;
  for (size_t split = 0; split < cutBytes.size(); ++split) {
    SCOPED_TRACE("cut after " + std::to_string(split) + " bytes");
    reinitializeAll();
    int client = -1;
    int server = connect(&client);
    deliver(client, server, kPreface + kEmptySettings);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::vector<std::string> parts{step.bytes};
      // Split 0 leaves the step whole, which is the uncut run. The loop stops before the full
      // length, so neither part is ever empty.
      if (static_cast<int>(i) == c.cut && split > 0) {
        parts = {step.bytes.substr(0, split), step.bytes.substr(split)};
      }
      for (const std::string& part : parts) {
        if (step.fromClient) {
          deliver(client, server, part);
        } else {
          put(server, part);
        }
      }
    }
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), c.requests);
    EXPECT_EQ(countRead(r.siteCounters[0].requests), c.alphaRequests);
    EXPECT_EQ(countRead(r.siteCounters[1].requests), c.betaRequests);
    EXPECT_EQ(countRead(r.categoryCounters[0][1].requests), c.alphaImages);
    EXPECT_EQ(pendingOf(r, 0), c.alphaPending);
    EXPECT_EQ(pendingOf(r, 1), 0) << "a refused stream waits for nothing";
    closeServer(server);
    // Closing settles whatever was open: the last row goes from 3 pending to 0 and gains one
    // abort.
    EXPECT_EQ(pendingOf(r, 0), 0);
    EXPECT_EQ(countRead(r.globalCounters.aborted), c.aborted);
    // The aborts of the sites must add up to the process's, so a refused stream cannot be counted
    // at one level and missed at another.
    EXPECT_EQ(countRead(r.siteCounters[0].aborted) + countRead(r.siteCounters[1].aborted),
              c.aborted);
    EXPECT_EQ(http2EntriesInUse(), 0);
    if (::testing::Test::HasFailure()) return;  // one cut's failures say it
  }
}

// Requests are counted as they are read, so a refusal has to take the count back. In the first row
// three streams arrive and 3 and 5 are refused, leaving one request, one image and nothing at
// beta. A cancel by the server, or a refusal after the answer began, leaves the request counted
// and is no abort. The rows are built from kEmptySettings and kOneStream during static
// initialization, which runs in order of definition, so both must stay above this table.
const RefusalCase kRefusalCases[] = {
    {"FirstFlightBeyondTheServersLimit",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "alpha", "/a/c.gif") +
                 request(5, "beta", "/x")},
      {false,
       kOneStream + resetWith(3, kRefused) + resetWith(5, kRefused) + response(1, "200", true)}},
     1,
     1,
     1,
     0,
     1,
     0,
     0},
    {"ARefusedStreamAskedAgainIsTheRequest",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "beta", "/x")},
      {false, kOneStream + resetWith(3, kRefused) + response(1, "404", true)},
      {true, request(5, "beta", "/x")},
      {false, response(5, "200", true)}},
     1,
     2,
     1,
     1,
     1,
     0,
     0},
    {"AServerCancelBeforeTheAnswerIsStillARequest",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "alpha", "/a/c.gif")},
      {false, kEmptySettings + resetWith(3, kCancel) + response(1, "200", true)}},
     1,
     2,
     2,
     0,
     2,
     0,
     0},
    {"RefusedAfterItsAnswerBeganIsARequest",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "beta", "/x", false)},
      {false,
       kEmptySettings + response(3, "200") + resetWith(3, kRefused) + response(1, "200", true)}},
     1,
     2,
     1,
     1,
     1,
     0,
     0},
    {"StreamsAboveTheServersGoawayAreNoRequests",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "alpha", "/a/c.gif") +
                 request(5, "beta", "/x")},
      {false, kEmptySettings + goaway(1) + response(1, "200", true)},
      {true, request(7, "alpha", "/a/d.gif")}},
     1,
     1,
     1,
     0,
     1,
     0,
     0},
    {"AClientResetIsAnAbortBesideARefusal",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "beta", "/x")},
      {false, kOneStream + resetWith(3, kRefused)},
      {true, reset(1)}},
     1,
     1,
     1,
     0,
     1,
     0,
     1},
    {"AStreamStillOpenAtTheCloseIsAnAbortBesideARefusal",
     {{true, request(1, "alpha", "/a/b.gif") + request(3, "beta", "/x")},
      {false, kOneStream + resetWith(3, kRefused) + goaway(1)}},
     1,
     1,
     1,
     0,
     1,
     3,
     1},
};

INSTANTIATE_TEST_SUITE_P(Sequences, Http2RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // The row's name becomes part of the test's name, so it must be unique
                           // and made of letters and digits.
                           return std::string(info.param.name);
                         });

// A file's bytes sent by sendfile as a DATA payload are stepped over by the reader: the stream's
// bytes and end are counted and the connection is followed on; sent where a frame header
// belongs, the connection cannot be followed and is bytes only, its streams settled.
TEST_F(Http2CaptureTest, SendfileBytesAreADataPayloadTheReaderStepsOver) {
  // An array rather than a string literal, because mkstemp writes the chosen name into it.
  char path[] = "/tmp/vostrel-h2-sendfile-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name goes at once while the descriptor keeps the file alive, so nothing is left behind if
  // an assertion ends the test.
  unlink(path);
  const std::string content(5000, 'z');
  ASSERT_EQ(write(file, content.data(), content.size()), 5000);
  for (bool inPayload : {true, false}) {
    SCOPED_TRACE(inPayload ? "within a DATA payload" : "where a frame header belongs");
    reinitializeAll();
    int client = -1;
    int server = connect(&client);
    deliver(client, server,
            kPreface + kEmptySettings + request(1, "alpha", "/a/b.gif") + request(3, "beta", "/x"));
    const std::string head = response(1, "200");
    // The first nine bytes of a 5000-byte DATA frame: the header announces a payload that the two
    // sendfile calls then supply.
    const std::string dataHead = frame(kData, 0, 1, content).substr(0, 9);
    // The other round sends a complete, empty DATA frame, so the next byte on the connection
    // should start a header and the file's bytes arrive in its place.
    put(server, kEmptySettings + head + (inPayload ? dataHead : frame(kData, 0, 1, "")));
    off_t offset = 0;
    ASSERT_EQ(sendfile(server, file, &offset, 3000), 3000);
    // Continues where the first call stopped, 3000 + 2000 = 5000, so both entry points carry part
    // of the same payload.
    off64_t offset64 = 3000;
    ASSERT_EQ(sendfile64(server, file, &offset64, 2000), 2000);
    const std::string last = frame(kData, kEndStream, 1, std::string(7, 'e'));
    put(server, last + response(3, "404", true));
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), 2);
    if (inPayload) {
      // The head is 10 bytes, the DATA header 9, the file 5000 and the last frame 16: 5035 in all.
      EXPECT_EQ(countRead(r.siteCounters[0].bytesSent),
                static_cast<int32_t>(head.size() + 9 + 5000 + last.size()));
      EXPECT_EQ(countRead(r.siteCounters[1].status4xx), 1) << "followed past the file";
    } else {
      EXPECT_EQ(countRead(r.siteCounters[1].status4xx), 0) << "not followed past the file";
      EXPECT_EQ(http2EntriesInUse(), 0) << "a connection not followed gives its entry back";
    }
    // Holds in both rounds: either the answers settled the streams, or giving up on the connection
    // did. The close then finds nothing to count as aborted.
    EXPECT_EQ(pendingOf(r, 0), 0);
    EXPECT_EQ(pendingOf(r, 1), 0);
    closeServer(server);
    EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
    EXPECT_EQ(http2EntriesInUse(), 0);
  }
  close(file);
}

// Every entry taken: the next one is refused until one is given back, which is then reused.
TEST(Http2Pool, RefusesWhenFullAndReusesWhatIsGivenBack) {
  // This test uses no fixture, so it reserves the pool itself.
  ASSERT_TRUE(reserveHttp2Pool());
  ASSERT_NE(http2PoolBase(), nullptr);
  EXPECT_GE(http2PoolBytes(), sizeof(Http2Entry) * kHttp2PoolEntries);
  std::vector<int> taken;
  for (int i = 0; i < kHttp2PoolEntries; ++i) {
    int index = takeHttp2Entry();
    ASSERT_GE(index, 0) << i;
    taken.push_back(index);
  }
  EXPECT_EQ(takeHttp2Entry(), -1);
  EXPECT_EQ(http2EntriesInUse(), kHttp2PoolEntries);
  // The pool is full, so the entry given back is the one free entry and the next take has to
  // return that same index. The pool must hold more than 700 entries for this line.
  returnHttp2Entry(taken[700]);
  EXPECT_EQ(takeHttp2Entry(), taken[700]);
  // Distinct entries do not overlap.
  EXPECT_GE(reinterpret_cast<char*>(&http2Entry(taken[1])) -
                reinterpret_cast<char*>(&http2Entry(taken[0])),
            static_cast<std::ptrdiff_t>(sizeof(Http2Entry)));
  // Returns the entries so that tests running later in this program find the pool free.
  for (int index : taken) returnHttp2Entry(index);
  EXPECT_EQ(http2EntriesInUse(), 0);
}

}  // namespace
}  // namespace vostrel
