// http2_connection_test.cc -- one HTTP/2 connection's frames, streams and events, from hand-built
// frames: what each frame tells, what breaks a connection, the table size bounds, the stream
// table and the start after an Upgrade.
#include "common/http2/http2_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/http2_test_frames.h"

namespace vostrel {
namespace {

using namespace http2test;  // NOLINT: the frame builders read as a language of their own
using Lines = std::vector<std::string>;

// Short names for the two sides, so that the frame sequences below read as a dialogue of client
// and server.
constexpr Http2Side kC = Http2Side::kClient;
constexpr Http2Side kS = Http2Side::kServer;

// A started connection on the heap, with its recorder, and the bytes fed per side.
struct Conn {
  // Owned through a pointer, so the tests pass *k.c wherever the connection's own functions want a
  // reference.
  std::unique_ptr<Http2Connection> c = std::make_unique<Http2Connection>();
  Recorder r;
  // Indexed by the side's integer value, 0 for the client and 1 for the server, the same order as
  // the recorder's byte totals it is compared with.
  uint64_t fed[2] = {0, 0};

  // The connection has to be started before the first byte is fed, so the constructor does it and
  // a test can send at once.
  Conn() { http2Start(*c); }

  // Counts the bytes before feeding them, which gives expectAllBytesReported() a total that
  // doesn't depend on what the connection reports. Bytes that reach the connection by another way,
  // such as http2Skip(), must be added to fed by hand.
  void send(Http2Side side, const Bytes& bytes) {
    fed[static_cast<int>(side)] += bytes.size();
    feed(*c, r, side, bytes);
  }
  // Both prefaces: the client's preface and SETTINGS, the server's SETTINGS, both ACKs.
  void open() {
    // The order matters: each side's first frame must be a SETTINGS that is not an ACK, or the
    // connection turns bytes only, as the ServerStartsWithAck case shows. The server's item 3 is
    // SETTINGS_MAX_CONCURRENT_STREAMS, so tests that call open() see a server limit of 128.
    send(kC, preface() + settings({}));
    send(kS, settings({{3, 128}}) + settingsAck());
    send(kC, settingsAck());
  }
  // Every byte fed was reported, none twice.
  void expectAllBytesReported() {
    // Holds only if bytes of frames on stream 0, on closed streams and on streams never opened are
    // reported as well, since send() counts them too.
    EXPECT_EQ(r.bytes[0], fed[0]);
    EXPECT_EQ(r.bytes[1], fed[1]);
  }
};

TEST(Http2Connection, OneExchangeReportsHeadsBytesEndsAndClose) {
  Conn k;
  k.open();
  Bytes request = frame(kHeaders, kEndHeaders | kEndStream, 1,
                        requestBlock("GET", "site-a.test", "/index.html"));
  k.send(kC, request);
  // This head lacks END_STREAM, so the server's side stays open until the DATA frame ends it.
  Bytes head = frame(kHeaders, kEndHeaders, 1, statusBlock("200"));
  Bytes data = frame(kData, kEndStream, 1, Bytes(17, 'x'));
  k.send(kS, head + data);
  // Lines name a stream as id#index, with a dash where no index applies. Sizes include the 9-byte
  // frame header: an empty SETTINGS is 9, one with a single 6-byte item is 15, and the 17-byte
  // DATA is 26. The expected order is head, then its bytes, then the end, and the close once both
  // sides have ended.
  EXPECT_EQ(k.r.lines, (Lines{
                           "bytes c 0#- 24",  // the preface
                           "bytes c 0#- 9",   // SETTINGS
                           "bytes s 0#- 15",  // SETTINGS with one item
                           "bytes s 0#- 9",   // its ACK
                           "bytes c 0#- 9",
                           "request 1#0 GET site-a.test /index.html end",
                           "bytes c 1#0 " + std::to_string(request.size()),
                           "end c 1#0",
                           "response 1#0 200 vo=0",
                           "bytes s 1#0 " + std::to_string(head.size()),
                           "bytes s 1#0 26",
                           "end s 1#0",
                           "closed 1#0",
                       }));
  k.expectAllBytesReported();
  EXPECT_EQ(http2OpenStreams(*k.c), 0);
  EXPECT_FALSE(http2BytesOnly(*k.c));
  // The limit is asked for by the side that advertised it. The server sent 128 in open(); the
  // client's SETTINGS were empty, so its value stays at the largest 32-bit number, which means no
  // limit.
  EXPECT_EQ(http2MaxConcurrentStreams(*k.c, kS), 128u);
  EXPECT_EQ(http2MaxConcurrentStreams(*k.c, kC), 0xFFFFFFFFu);
}

// A block over HEADERS (PADDED, PRIORITY) and two CONTINUATIONs: one head at its end, then the
// three frames' bytes as one.
TEST(Http2Connection, HeaderBlockOverContinuationWithPaddingAndPriority) {
  Conn k;
  k.open();
  // The trailing host field must not show in the reported head, because the block already carries
  // an :authority.
  Bytes block = requestBlock("POST", "site-b.test", "/form?a=1") + literal("host", "ignored");
  // The payload is laid out in the order HTTP/2 fixes for HEADERS: one pad length byte, five bytes
  // of priority fields, the block fragment, then the padding. The padding closes this first frame
  // and is not part of the block, so the decoder must join byte 7 of the block directly to the
  // fragment in the next frame.
  Bytes payload{3};                               // pad length
  payload += be32(0x80000000u | 0) + Bytes{200};  // exclusive, depends on 0, weight
  payload += Bytes(block.begin(), block.begin() + 7);
  payload += Bytes(3, 0);
  // Neither END_HEADERS nor END_STREAM is set: the block goes on in the CONTINUATIONs, and the
  // stream stays open for the body sent further down.
  Bytes headers = frame(kHeaders, kPadded | kPrio, 3, payload);
  // The cuts at 7 and 20 are plain byte offsets that take no account of field boundaries, so a
  // field may be split between two frames.
  Bytes c1 = frame(kContinuation, 0, 3, Bytes(block.begin() + 7, block.begin() + 20));
  Bytes c2 = frame(kContinuation, kEndHeaders, 3, Bytes(block.begin() + 20, block.end()));
  k.r.lines.clear();
  k.send(kC, headers);
  k.send(kC, c1);
  EXPECT_TRUE(k.r.lines.empty());  // nothing before the block ends
  k.send(kC, c2);
  EXPECT_EQ(k.r.lines, (Lines{
                           "request 3#0 POST site-b.test /form?a=1",
                           "bytes c 3#0 " + std::to_string(headers.size() + c1.size() + c2.size()),
                       }));
  // The body, padded, ends the client's side.
  k.r.lines.clear();
  // The padded body is 1 pad length byte, 10 data bytes and 5 padding bytes, 16 in all. With the
  // first frame's 9 + 100 and the second's 9 + 16, the client's total is 134, so padding and pad
  // length count as stream bytes.
  Bytes body{5};
  body += Bytes(10, 'b') + Bytes(5, 0);
  k.send(kC, frame(kData, 0, 3, Bytes(100, 'a')) + frame(kData, kEndStream | kPadded, 3, body));
  EXPECT_EQ(k.r.merged(),
            (Lines{"bytes c 3#0 " + std::to_string(109 + 9 + body.size()), "end c 3#0"}));
  k.expectAllBytesReported();
}

TEST(Http2Connection, InterimHeadsThenFinalThenTrailers) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/")));
  k.r.lines.clear();
  // Heads with a 1xx status are marked interim and leave the stream waiting for the final one; two
  // in a row check that the first doesn't use up the response.
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("100")));
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("103")));
  // The vo-status field is what the vo= number reports; heads without the field give 0.
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("404") + literal("vo-status", "599")));
  k.send(kS, frame(kData, 0, 1, Bytes(3, 'x')));
  // HEADERS after the final head are trailers: they give no further response line, only the
  // server's end. The client ended with its request, so the close follows at once.
  k.send(kS, frame(kHeaders, kEndHeaders | kEndStream, 1, literal("grpc-status", "0")));
  EXPECT_EQ(k.r.heads(), (Lines{
                             "response 1#0 100 vo=0 interim",
                             "response 1#0 103 vo=0 interim",
                             "response 1#0 404 vo=599",
                             "end s 1#0",
                             "closed 1#0",
                         }));
  k.expectAllBytesReported();
}

// A request body ended by trailers: no second head, the client's end with the trailers; an
// early answer before it closes the stream only once both sides ended.
TEST(Http2Connection, ClientTrailersEndTheRequest) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders, 1, requestBlock("POST", "a", "/up")));
  k.send(kC, frame(kData, 0, 1, Bytes(50, 'd')));
  // The server answers in full while the client is still sending, so its end must come without a
  // close. The close appears only after the client's trailers.
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("413")));
  k.send(kS, frame(kData, kEndStream, 1, Bytes(5, 'x')));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, literal("x-checksum", "abc")));
  EXPECT_EQ(k.r.heads(), (Lines{"request 1#0 POST a /up", "response 1#0 413 vo=0", "end s 1#0",
                                "end c 1#0", "closed 1#0"}));
  k.expectAllBytesReported();
}

// A push promise whose request fields continue in CONTINUATION frames.
TEST(Http2Connection, PushPromiseOverContinuation) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/")));
  Bytes block = requestBlock("GET", "a", "/pushed.js");
  // The frame travels on stream 1 and names the promised stream 2 in its first four payload bytes,
  // ahead of the block fragment. The CONTINUATION must therefore also be on stream 1, not on
  // stream 2.
  Bytes first = frame(kPushPromise, 0, 1, be32(2) + Bytes(block.begin(), block.begin() + 5));
  Bytes rest = frame(kContinuation, kEndHeaders, 1, Bytes(block.begin() + 5, block.end()));
  k.r.lines.clear();
  k.send(kS, first);
  EXPECT_TRUE(k.r.lines.empty());
  k.send(kS, rest);
  // The promised stream takes the next free index, 1, while the bytes of both frames are booked on
  // stream 1.
  EXPECT_EQ(k.r.lines, (Lines{"push 1#0 promised 2#1 GET a /pushed.js",
                              "bytes s 1#0 " + std::to_string(first.size() + rest.size())}));
}

// :status that is not three digits is given as 0, never as a guess.
TEST(Http2Connection, MalformedStatusIsZero) {
  Conn k;
  k.open();
  // The three streams are opened before the first answer, so they hold indices 0, 1 and 2 side by
  // side. Opened one after another, each would take over index 0 from the stream closed before it.
  for (uint32_t id : {1u, 3u, 5u}) {
    k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, id, requestBlock("GET", "a", "/")));
  }
  k.r.lines.clear();
  // Three ways to have no usable status: too short, a character that is not a digit, and a block
  // without :status. Each stream still ends and closes, and the connection goes on.
  k.send(kS, frame(kHeaders, kEndHeaders | kEndStream, 1, statusBlock("20")));
  k.send(kS, frame(kHeaders, kEndHeaders | kEndStream, 3, statusBlock("2x0")));
  k.send(kS, frame(kHeaders, kEndHeaders | kEndStream, 5, literal("server", "x")));
  EXPECT_EQ(k.r.heads(), (Lines{"response 1#0 0 vo=0 end", "end s 1#0", "closed 1#0",
                                "response 3#1 0 vo=0 end", "end s 3#1", "closed 3#1",
                                "response 5#2 0 vo=0 end", "end s 5#2", "closed 5#2"}));
}

TEST(Http2Connection, ResetsByEitherSideCloseTheStream) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders, 1, requestBlock("GET", "a", "/one")));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 3, requestBlock("GET", "a", "/two")));
  k.r.lines.clear();
  // A reset closes the stream whatever state its sides are in; here neither side had ended.
  // RST_STREAM is 9 + 4 = 13 bytes.
  k.send(kC, frame(kRstStream, 0, 1, be32(8)));                     // CANCEL
  // Frames that were in flight when the reset passed belong to a stream that no longer has an
  // index. Their bytes are reported with a dash, and neither a response nor an end follows.
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("200")));  // already under way
  k.send(kS, frame(kData, kEndStream, 1, Bytes(4, 'x')));
  k.send(kS, frame(kRstStream, 0, 3, be32(7)));  // REFUSED_STREAM
  // A reset of an unknown stream is reported with its bytes but without a close, since nothing was
  // open, and it does not break the connection.
  k.send(kS, frame(kRstStream, 0, 9, be32(1)));  // a stream never opened
  EXPECT_EQ(k.r.lines, (Lines{
                           "bytes c 1#0 13",
                           "reset c 1#0 8",
                           "closed 1#0",
                           "bytes s 1#- " + std::to_string(9 + statusBlock("200").size()),
                           "bytes s 1#- 13",
                           "bytes s 3#1 13",
                           "reset s 3#1 7",
                           "closed 3#1",
                           "bytes s 9#- 13",
                           "reset s 9#- 1",
                       }));
  EXPECT_EQ(http2OpenStreams(*k.c), 0);
  k.expectAllBytesReported();
}

TEST(Http2Connection, PushPromiseReservesAStreamEndedFromTheClient) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a.test", "/")));
  k.r.lines.clear();
  Bytes promise = be32(2) + requestBlock("GET", "a.test", "/style.css");
  // With PADDED set, the pad length comes before the promised stream id, so the id must be read
  // one byte further in.
  Bytes paddedPromise = Bytes{2} + promise + Bytes(2, 0);
  k.send(kS, frame(kPushPromise, kEndHeaders | kPadded, 1, paddedPromise));
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("200")));
  k.send(kS, frame(kHeaders, kEndHeaders, 2, statusBlock("200")));
  // The server's end alone closes stream 2, because a pushed stream has no request body to come.
  // Stream 1 is still open at this point and closes on its own DATA frame.
  k.send(kS, frame(kData, kEndStream, 2, Bytes(10, 'c')));
  k.send(kS, frame(kData, kEndStream, 1, Bytes(10, 'h')));
  EXPECT_EQ(k.r.heads(), (Lines{
                             "push 1#0 promised 2#1 GET a.test /style.css",
                             "response 1#0 200 vo=0",
                             "response 2#1 200 vo=0",
                             "end s 2#1",
                             "closed 2#1",
                             "end s 1#0",
                             "closed 1#0",
                         }));
  // The promise's bytes belong to the stream it came on.
  EXPECT_EQ(k.r.lines[1], "bytes s 1#0 " + std::to_string(9 + paddedPromise.size()));
  k.expectAllBytesReported();
}

TEST(Http2Connection, ConnectionFramesAndUnknownTypesAreSteppedOver) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders, 1, requestBlock("GET", "a", "/")));
  k.r.lines.clear();
  k.send(kC, frame(kPing, 0, 0, Bytes(8, 1)));
  k.send(kS, frame(kPing, kAck, 0, Bytes(8, 1)));
  k.send(kC, frame(kWindowUpdate, 0, 0, be32(65535)));
  k.send(kC, frame(kWindowUpdate, 0, 1, be32(100)));
  k.send(kC, frame(kPriority, 0, 1, be32(0) + Bytes{16}));
  // The flag bits include the one that means END_STREAM on HEADERS and DATA. Flags have no meaning
  // on an unknown type, so the frame must only be counted, as 9 + 30 = 39 bytes on stream 1.
  k.send(kC, frame(0x20, 0xFF, 1, Bytes(30, 7)));  // an unknown type, every flag set
  k.send(kC, frame(0xFA, 0, 0, {}));
  // The payload is the last stream id 1, error code 0 and 5 bytes of debug data, which makes 9 + 8
  // + 5 = 22 bytes; the event carries the id and the code.
  k.send(kS, frame(kGoaway, 0, 0, be32(1) + be32(0) + Bytes(5, 'd')));
  EXPECT_EQ(k.r.lines, (Lines{
                           "bytes c 0#- 17",
                           "bytes s 0#- 17",
                           "bytes c 0#- 13",
                           "bytes c 1#0 13",
                           "bytes c 1#0 14",
                           "bytes c 1#0 39",
                           "bytes c 0#- 9",
                           "bytes s 0#- 22",
                           "goaway s 1 0",
                       }));
  EXPECT_EQ(http2OpenStreams(*k.c), 1);  // nothing of that ended the stream
}

// A frame whose payload spans reads has its bytes reported read by read, with its stream.
TEST(Http2Connection, DataBytesReportedAsTheyPass) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/")));
  k.send(kS, frame(kHeaders, kEndHeaders, 1, statusBlock("200")));
  k.r.lines.clear();
  Bytes data = frame(kData, kEndStream, 1, Bytes(1000, 'z'));
  // The cuts are offsets into the 1009-byte frame. After 4 bytes the header is incomplete and its
  // stream unknown, so nothing is reported; at 9 the whole header is reported, then 500 - 9 = 491
  // bytes, then the last 509.
  feedCut(*k.c, k.r, kS, data, {4, 9, 500});
  EXPECT_EQ(k.r.lines, (Lines{"bytes s 1#0 9", "bytes s 1#0 491", "bytes s 1#0 509", "end s 1#0",
                              "closed 1#0"}));
}

// ---------------------------------------------------------------------------------------------
// What makes a connection bytes only: once, with its reason, and nothing after.

struct Broken {
  const char* name;
  // Fed in order, each under its own side, so a case can let the client open a stream before the
  // server misuses it.
  std::vector<Chunk> chunks;  // after open() unless fromStart
  Http2Failure why;
  // Set for cases that break the opening itself; the test then leaves out open() and the chunks
  // are the first bytes the connection sees.
  bool fromStart = false;
};

// Opens stream 1 for the cases whose fault needs an existing stream, such as a push promise or a
// reset.
Bytes get1() { return frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/")); }

std::vector<Broken> brokenCases() {
  Bytes block = requestBlock("GET", "a", "/");
  // Some cases rest on numbers. HPACK's static table has 61 entries and the dynamic one is still
  // empty, so index 70 names nothing. A pad length of 9 exceeds the 2 bytes behind it. Priority
  // fields need 5 bytes, not 4. Promising stream 2 after stream 4 goes backwards, and promised ids
  // must rise.
  return {
      {"BadPreface", {{kC, fromHex("505249202a20485454502f312e30")}}, Http2Failure::kPreface, true},
      {"ClientStartsWithoutSettings",
       {{kC, preface() + frame(kPing, 0, 0, Bytes(8, 0))}},
       Http2Failure::kFrame,
       true},
      {"ServerStartsWithoutSettings",
       {{kS, frame(kWindowUpdate, 0, 0, be32(1))}},
       Http2Failure::kFrame,
       true},
      {"ServerStartsWithAck", {{kS, settingsAck()}}, Http2Failure::kFrame, true},
      {"HeadersOnStreamZero", {{kC, frame(kHeaders, kEndHeaders, 0, block)}}, Http2Failure::kFrame},
      {"DataOnStreamZero", {{kC, frame(kData, 0, 0, Bytes(1, 0))}}, Http2Failure::kFrame},
      {"EvenClientStream", {{kC, frame(kHeaders, kEndHeaders, 2, block)}}, Http2Failure::kFrame},
      {"SettingsLengthNotSixes", {{kC, frame(kSettings, 0, 0, Bytes(5, 0))}}, Http2Failure::kFrame},
      {"SettingsAckWithPayload",
       {{kC, frame(kSettings, kAck, 0, Bytes(6, 0))}},
       Http2Failure::kFrame},
      {"SettingsOnAStream", {{kC, frame(kSettings, 0, 1, {})}}, Http2Failure::kFrame},
      {"PingOfSevenBytes", {{kC, frame(kPing, 0, 0, Bytes(7, 0))}}, Http2Failure::kFrame},
      {"RstOfFiveBytes",
       {{kC, get1() + frame(kRstStream, 0, 1, Bytes(5, 0))}},
       Http2Failure::kFrame},
      {"GoawayTooShort", {{kS, frame(kGoaway, 0, 0, Bytes(7, 0))}}, Http2Failure::kFrame},
      {"WindowUpdateOfThreeBytes",
       {{kC, frame(kWindowUpdate, 0, 0, Bytes(3, 0))}},
       Http2Failure::kFrame},
      {"PriorityOfFourBytes", {{kC, frame(kPriority, 0, 1, Bytes(4, 0))}}, Http2Failure::kFrame},
      {"ContinuationWithoutHeaders",
       {{kC, frame(kContinuation, kEndHeaders, 1, block)}},
       Http2Failure::kFrame},
      {"FrameInsideHeaderBlock",
       {{kC, frame(kHeaders, 0, 1, block) + frame(kPing, 0, 0, Bytes(8, 0))}},
       Http2Failure::kFrame},
      {"ContinuationOfAnotherStream",
       {{kC, frame(kHeaders, 0, 1, block) + frame(kContinuation, kEndHeaders, 3, {})}},
       Http2Failure::kFrame},
      {"PaddingLongerThanFrame",
       {{kC, frame(kData, kPadded, 1, Bytes{9, 0, 0})}},
       Http2Failure::kFrame},
      {"PaddedFrameWithoutPadLength", {{kC, frame(kData, kPadded, 1, {})}}, Http2Failure::kFrame},
      {"PriorityFieldsLongerThanFrame",
       {{kC, frame(kHeaders, kEndHeaders | kPrio, 1, Bytes(4, 0))}},
       Http2Failure::kFrame},
      {"PushPromiseFromClient",
       {{kC, frame(kPushPromise, kEndHeaders, 1, be32(2) + block)}},
       Http2Failure::kFrame},
      {"PushPromiseOfOddStream",
       {{kC, get1()}, {kS, frame(kPushPromise, kEndHeaders, 1, be32(3) + block)}},
       Http2Failure::kFrame},
      {"PushPromiseReusingAStream",
       {{kC, get1()},
        {kS, frame(kPushPromise, kEndHeaders, 1, be32(4) + block) +
                 frame(kPushPromise, kEndHeaders, 1, be32(2) + block)}},
       Http2Failure::kFrame},
      {"BadHpackIndex", {{kC, frame(kHeaders, kEndHeaders, 1, indexed(70))}}, Http2Failure::kHpack},
      {"BlockEndsInsideAField",
       {{kC, frame(kHeaders, kEndHeaders, 1, Bytes(block.begin(), block.end() - 1))}},
       Http2Failure::kHpack},
      {"SizeUpdateOverTheAdvertisedSize",
       {{kC, frame(kHeaders, kEndHeaders, 1, sizeUpdate(4097) + block)}},
       Http2Failure::kHpack},
  };
}

class Http2Broken : public ::testing::TestWithParam<Broken> {};

TEST_P(Http2Broken, BecomesBytesOnlyOnceAndStaysSo) {
  const Broken& b = GetParam();
  Conn k;
  if (!b.fromStart) k.open();
  for (const Chunk& chunk : b.chunks) k.send(chunk.side, chunk.bytes);
  // A fatal check, because the next line reads the last recorded line and expects it to be the
  // bytes-only event.
  ASSERT_EQ(k.r.bytesOnlyEvents, 1);
  // The reason is recorded as the enumerator's number, and being last shows that nothing was
  // reported after the switch, not even the rest of the chunk that caused it.
  EXPECT_EQ(k.r.lines.back(), "bytesonly " + std::to_string(static_cast<int>(b.why)));
  EXPECT_TRUE(http2BytesOnly(*k.c));
  EXPECT_EQ(http2FailureOf(*k.c), b.why);
  // Valid frames afterwards tell nothing.
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 101, requestBlock("GET", "a", "/")));
  k.send(kS, frame(kPing, 0, 0, Bytes(8, 0)));
  EXPECT_FALSE(k.r.eventAfterBytesOnly);
  // A block that cannot be decoded gives no head.
  if (b.why == Http2Failure::kHpack) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // line begins with "request". The check is sound because no HPACK case sends a good request
    // first.
    for (const std::string& line : k.r.lines) EXPECT_NE(line.rfind("request", 0), 0u) << line;
  }
}

// The case names become parts of the test names, so they must be unique and made of letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Frames, Http2Broken, ::testing::ValuesIn(brokenCases()),
                         [](const ::testing::TestParamInfo<Broken>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Each side's SETTINGS_HEADER_TABLE_SIZE bounds the other side's encoder: a larger size at
// once, a smaller one once acknowledged.

struct TableBound {
  const char* name;
  Http2Side advertiser;
  uint32_t advertised;  // 0: nothing advertised
  bool acknowledged;
  uint32_t update;  // the size update the other side's next block starts with
  bool accepted;
};

// The cases come in pairs around a bound. With 1024 advertised, an update to 4096 still passes
// before the ACK, because the encoder may not have seen the new limit; after the ACK it is refused
// and 1024 is the most allowed. A raise to 8192 counts before the ACK, yet 8193 is refused.
const TableBound kTableBounds[] = {
    {"DefaultAllows4096", kS, 0, false, 4096, true},
    {"DefaultRefuses4097", kS, 0, false, 4097, false},
    {"ServerRaisesClientsBound", kS, 8192, false, 8192, true},
    {"ServerRaisedBoundStillBounds", kS, 8192, true, 8193, false},
    {"ClientRaisesServersBound", kC, 65536, false, 65536, true},
    {"LowerBoundWaitsForAck", kS, 1024, false, 4096, true},
    {"LowerBoundHoldsAfterAck", kS, 1024, true, 4096, false},
    {"LowerBoundAllowsItself", kS, 1024, true, 1024, true},
    {"ZeroAfterAck", kC, 0, true, 0, true},
    {"ZeroAfterAckRefusesOne", kC, 0, true, 1, false},
};

class Http2TableBound : public ::testing::TestWithParam<TableBound> {};

TEST_P(Http2TableBound, SizeUpdatesAreBoundedByTheReceiver) {
  const TableBound& t = GetParam();
  Conn k;
  // The advertised size limits the table of whoever encodes towards the advertiser, so the size
  // update and the ACK both come from the opposite side.
  Http2Side encoder = t.advertiser == kC ? kS : kC;
  std::vector<std::pair<uint16_t, uint32_t>> items;
  // Item 1 is SETTINGS_HEADER_TABLE_SIZE. A size of 0 is left out when nothing is acknowledged,
  // but sent as an explicit 0 when it is, which is how the two ZeroAfterAck cases get their bound.
  if (t.advertised != 0 || t.acknowledged) items.push_back({1, t.advertised});
  k.send(kC, preface() + (t.advertiser == kC ? settings(items) : settings({})));
  k.send(kS, t.advertiser == kS ? settings(items) : settings({}));
  if (t.acknowledged) k.send(encoder, settingsAck());
  // The request is sent in either case, since the server's block needs an open stream 1 to answer
  // on. It starts with the size update only when the client is the encoder under test; HPACK
  // allows an update only at the start of a block.
  k.send(kC,
         frame(kHeaders, kEndHeaders | kEndStream, 1,
               (encoder == kC ? sizeUpdate(t.update) : Bytes{}) + requestBlock("GET", "a", "/")));
  if (encoder == kS) {
    k.send(kS, frame(kHeaders, kEndHeaders, 1, sizeUpdate(t.update) + statusBlock("204")));
  }
  EXPECT_EQ(http2BytesOnly(*k.c), !t.accepted);
  if (t.accepted) {
    // The last line differs by encoder: the request ends the client's side, while the server's 204
    // lacks END_STREAM and so is followed by no end.
    EXPECT_EQ(k.r.heads().back(), encoder == kC ? "end c 1#0" : "response 1#0 204 vo=0");
  } else {
    EXPECT_EQ(http2FailureOf(*k.c), Http2Failure::kHpack);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, Http2TableBound, ::testing::ValuesIn(kTableBounds),
                         [](const ::testing::TestParamInfo<TableBound>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// The stream table.

TEST(Http2Streams, IndicesAreDenseAndReusedLowestFirst) {
  Conn k;
  k.open();
  // Client streams have odd ids, so 1, 3, 5, 7 and 9 take indices 0 to 4, and stream 5 sits at
  // index 2.
  for (uint32_t id = 1; id <= 9; id += 2) {
    k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, id, requestBlock("GET", "a", "/")));
  }
  EXPECT_EQ(http2OpenStreams(*k.c), 5);
  EXPECT_EQ(http2StreamIndex(*k.c, 5), 2);
  EXPECT_EQ(http2StreamId(*k.c, 2), 5u);
  // Two ways to free an index: stream 5 ends from both sides and gives back 2, stream 3 is reset
  // and gives back 1. A freed index then reports stream id 0.
  k.send(kS, frame(kHeaders, kEndHeaders | kEndStream, 5, statusBlock("200")));
  k.send(kS, frame(kRstStream, 0, 3, be32(0)));
  EXPECT_EQ(http2StreamIndex(*k.c, 5), kHttp2NoIndex);
  EXPECT_EQ(http2StreamId(*k.c, 2), 0u);
  k.r.lines.clear();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 11, requestBlock("GET", "a", "/x")));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 13, requestBlock("GET", "a", "/y")));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 15, requestBlock("GET", "a", "/z")));
  // Streams 11 and 13 fill the gaps at 1 and 2, lowest first. Indices 0, 3 and 4 are still held by
  // streams 1, 7 and 9, so stream 15 gets the new index 5.
  EXPECT_EQ(k.r.heads(),
            (Lines{"request 11#1 GET a /x end", "end c 11#1", "request 13#2 GET a /y end",
                   "end c 13#2", "request 15#5 GET a /z end", "end c 15#5"}));
}

TEST(Http2Streams, MoreThanTheTableHoldsIsBytesOnly) {
  Conn k;
  k.open();
  uint32_t id = 1;
  // The id advances with the count, so after the loop it is already the next unused odd id, ready
  // for the one stream too many. No stream is ended, so none gives its index back.
  for (int i = 0; i < kHttp2Streams; ++i, id += 2) {
    k.send(kC, frame(kHeaders, kEndHeaders, id, requestBlock("GET", "a", "/")));
  }
  EXPECT_EQ(http2OpenStreams(*k.c), kHttp2Streams);
  EXPECT_FALSE(http2BytesOnly(*k.c));
  k.send(kC, frame(kHeaders, kEndHeaders, id, requestBlock("GET", "a", "/")));
  EXPECT_EQ(http2FailureOf(*k.c), Http2Failure::kStreamCap);
}

// HEADERS on a stream already closed, or below the highest opened, open nothing; their blocks
// still keep the table in step (the next block refers to an entry they inserted).
TEST(Http2Streams, BlocksOnClosedStreamsOpenNothingButKeepTheTable) {
  Conn k;
  k.open();
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 5, requestBlock("GET", "a", "/")));
  k.r.lines.clear();
  // Stream 3 is below the highest opened id, 5, so it can't be opened any more. Its :authority
  // literal is added to the dynamic table all the same, and skipping the block would leave the
  // decoder out of step with the encoder.
  k.send(kC,
         frame(kHeaders, kEndHeaders | kEndStream, 3, literal(":authority", "late.example", true)));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 5, literal("x-trailer", "1")));
  // Index 62 is the newest dynamic entry, right after the 61 static ones. It gives late.example
  // only if the block on stream 3 was decoded; the x-trailer literal in between was not added to
  // the table.
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 7,
                   literal(":method", "GET") + literal(":path", "/") + indexed(62)));
  EXPECT_EQ(k.r.heads(), (Lines{"request 7#1 GET late.example / end", "end c 7#1"}));
}

// :authority first, else host; a missing method or path is given as absent.
TEST(Http2Streams, AuthorityElseHostAndAbsentFields) {
  Conn k;
  k.open();
  // The host field comes first here, which shows that :authority wins by its name and not by its
  // position.
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1,
                   literal("host", "h.example") + literal(":authority", "a.example")));
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 3,
                   literal(":method", "HEAD") + literal("host", "h.example")));
  // Static entry 4 is ":path: /", so this head has a path but neither method nor authority.
  k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 5, indexed(4)));
  EXPECT_EQ(k.r.heads(), (Lines{"request 1#0 (none) a.example (none) end", "end c 1#0",
                                "request 3#1 HEAD h.example(host) (none) end", "end c 3#1",
                                "request 5#2 (none) (none) / end", "end c 5#2"}));
}

// ---------------------------------------------------------------------------------------------
// The start after "Upgrade: h2c".

TEST(Http2Upgrade, StreamOneIsOpenAtIndexZeroEndedFromTheClient) {
  auto c = std::make_unique<Http2Connection>();
  http2StartUpgraded(*c, "AAMAAABkAAQCAAAAAAIAAAAA", 24);  // curl's
  EXPECT_FALSE(http2BytesOnly(*c));
  EXPECT_EQ(http2StreamId(*c, 0), 1u);
  EXPECT_EQ(http2MaxConcurrentStreams(*c, kC), 100u);
  Recorder r;
  // http2StartUpgraded() takes no event callbacks, so it can't announce stream 1; the recorder has
  // to be told before the first frame on that stream.
  r.opened(1, 0);  // by the start, as the contract says
  // The server's frames are fed before the client's preface: after an Upgrade the server may
  // answer at once, and neither side's reader may wait for the other.
  feed(*c, r, kS, settings({}) + frame(kHeaders, kEndHeaders, 1, statusBlock("200")));
  feed(*c, r, kC, preface() + settings({}) + settingsAck());
  feed(*c, r, kS, frame(kData, kEndStream, 1, Bytes(17, 'x')));
  feed(*c, r, kC, frame(kHeaders, kEndHeaders | kEndStream, 3, requestBlock("GET", "b", "/n")));
  // Stream 1 closes on the server's end alone, as its request was complete before the Upgrade. Its
  // index 0 is then free and goes to stream 3.
  EXPECT_EQ(r.heads(), (Lines{"response 1#0 200 vo=0", "end s 1#0", "closed 1#0",
                              "request 3#0 GET b /n end", "end c 3#0"}));
}

TEST(Http2Upgrade, SettingsTableSizeBoundsTheServer) {
  // SETTINGS_HEADER_TABLE_SIZE 8192 and SETTINGS_MAX_CONCURRENT_STREAMS 50, base64url.
  const char* raised = "AAEAACAAAAMAAAAy";
  auto c = std::make_unique<Http2Connection>();
  http2StartUpgraded(*c, raised, std::strlen(raised));
  ASSERT_FALSE(http2BytesOnly(*c));
  EXPECT_EQ(http2MaxConcurrentStreams(*c, kC), 50u);
  Recorder r;
  r.opened(1, 0);
  // The server's block raises its table to 8192 although no ACK was fed, so the size from the
  // upgrade header must already apply when the first block arrives.
  feed(*c, r, kS,
       settings({}) + frame(kHeaders, kEndHeaders, 1, sizeUpdate(8192) + statusBlock("200")));
  EXPECT_EQ(r.heads(), (Lines{"response 1#0 200 vo=0"}));
  EXPECT_FALSE(http2BytesOnly(*c));
}

TEST(Http2Upgrade, MalformedSettingsAreBytesOnly) {
  // One lone character can't make up a byte, "!" is not in the base64url alphabet, and six
  // characters decode to 4 bytes, which is not a whole number of 6-byte settings.
  for (const char* bad : {"A", "AAMAAABk!AAA", "AAMAAA"}) {
    auto c = std::make_unique<Http2Connection>();
    http2StartUpgraded(*c, bad, std::strlen(bad));
    EXPECT_EQ(http2FailureOf(*c), Http2Failure::kUpgradeSettings) << bad;
  }
  auto c = std::make_unique<Http2Connection>();
  http2StartUpgraded(*c, "", 0);  // no settings at all is well formed
  EXPECT_FALSE(http2BytesOnly(*c));
}

// Bytes the caller was not shown (a file sent with sendfile) skipped anywhere inside DATA
// payloads and padding: the same events as feeding them, every byte reported once.
TEST(Http2Skip, UnseenPayloadBytesCountAsFedWhereverTheSkipLies) {
  Bytes padded{4};
  padded += Bytes(21, 'p') + Bytes(4, 0);
  const Bytes head = frame(kHeaders, kEndHeaders, 1, statusBlock("200"));
  const Bytes first = frame(kData, kPadded, 1, padded);
  const Bytes second = frame(kData, kEndStream, 1, Bytes(30, 'q'));
  const Bytes server = head + first + second;
  // Runs the same exchange on a fresh connection each time, so that only the place and length of
  // the skip differ between results.
  auto run = [&](size_t from, size_t to) {  // [from, to) of the server's bytes skipped
    Conn k;
    k.open();
    k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/f")));
    k.send(kS, Bytes(server.begin(), server.begin() + static_cast<long>(from)));
    http2Skip(*k.c, kS, to - from, kRecordingEvents, &k.r);
    // The skipped bytes bypass send(), so they are added here; without this the byte totals would
    // differ by to - from.
    k.fed[1] += to - from;
    k.send(kS, Bytes(server.begin() + static_cast<long>(to), server.end()));
    EXPECT_FALSE(http2BytesOnly(*k.c));
    k.expectAllBytesReported();
    // The merged form joins neighbouring byte reports of one stream, so the cuts made by the skip
    // don't show and results can be compared line by line.
    return k.r.merged();
  };
  const Lines whole = run(0, 0);
  // Makes sure the reference run reached the end of the exchange, since the comparisons below
  // would prove little if it had stopped early.
  EXPECT_EQ(whole.back(), "closed 1#0");
  // The payload ranges: first's after its pad length, second's after its header.
  const size_t firstPayload = head.size() + 9 + 1;
  const size_t firstEnd = head.size() + first.size();
  const size_t secondPayload = firstEnd + 9;
  for (auto [begin, end] : {std::pair{firstPayload, firstEnd}, {secondPayload, server.size()}}) {
    // Tries each pair of bounds in the range, including empty skips and skips that end exactly at
    // the payload's end: 351 pairs for the 25 bytes of the first frame and 496 for the 30 of the
    // second. No pair spans both frames, because the second header lies between them.
    for (size_t from = begin; from <= end; ++from) {
      for (size_t to = from; to <= end; ++to) {
        SCOPED_TRACE("skipped [" + std::to_string(from) + ", " + std::to_string(to) + ")");
        ASSERT_EQ(run(from, to), whole);
      }
    }
  }
}

// Unseen bytes where the reader must read (a frame header, a pad length, a header block) leave
// it unable to follow: bytes only, once, with what it reported so far kept.
TEST(Http2Skip, UnseenBytesWhereTheReaderReadsAreBytesOnly) {
  struct Case {
    const char* name;
    Bytes before;   // server bytes fed first
    uint64_t skip;  // then skipped
  };
  auto prefix = [](const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
  };
  const Bytes head = frame(kHeaders, kEndHeaders, 1, statusBlock("200"));
  Bytes padded{2};
  padded += Bytes(5, 'p') + Bytes(2, 0);
  // Each prefix stops just before bytes the reader needs. In the second case 12 bytes are the
  // 9-byte header and 3 of the 8 payload bytes, so 5 remain and a skip of 6 runs one byte into the
  // next header. The others stop at 9, right behind a header, where a pad length, a header block
  // or SETTINGS items follow.
  const std::vector<Case> cases = {
      {"the next frame's header", head + frame(kData, 0, 1, Bytes(8, 'd')), 1},
      {"past a DATA payload's end", head + prefix(frame(kData, 0, 1, Bytes(8, 'd')), 12), 6},
      {"a pad length", head + prefix(frame(kData, kPadded, 1, padded), 9), 1},
      {"a header block", prefix(head, 9), 1},
      {"a SETTINGS payload", prefix(settings({{3, 9}}), 9), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn k;
    k.open();
    k.send(kC, frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "a", "/f")));
    k.send(kS, c.before);
    http2Skip(*k.c, kS, c.skip, kRecordingEvents, &k.r);
    EXPECT_TRUE(http2BytesOnly(*k.c));
    EXPECT_EQ(http2FailureOf(*k.c), Http2Failure::kSkipped);
    EXPECT_EQ(k.r.bytesOnlyEvents, 1);
    // A well-formed frame that would end the stream on a healthy connection; after the failed skip
    // it must bring no event.
    k.send(kS, frame(kData, kEndStream, 1, Bytes(3, 'x')));
    EXPECT_FALSE(k.r.eventAfterBytesOnly);
  }
}

}  // namespace
}  // namespace vostrel
