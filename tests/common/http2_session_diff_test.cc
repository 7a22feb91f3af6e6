// http2_session_diff_test.cc -- whole connections between libnghttp2's client and server
// sessions, read by the connection in random pieces: random requests (bodies, header blocks
// long enough for CONTINUATION, padding on every frame that takes it), answers with interim
// heads, vo-status and bodies, pushes, and resets by either side. What the connection tells
// of each stream must be what the sessions were told to send.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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

using namespace http2test;  // NOLINT: the recorder and its helpers

// The strings own the bytes that nvOf() points into, so a list must stay unchanged while an
// nghttp2_nv array made from it is in use.
struct Header {
  std::string name;
  std::string value;
};

// A body served from memory.
struct Body {
  std::string bytes;
  // Kept between readBody() calls, since one body usually goes out as several DATA frames.
  size_t sent = 0;
};

// nghttp2 calls this each time it can send more DATA, with length as the room it has. The source
// pointer is the Body set at submit time, which must still be alive then.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  Body* body = static_cast<Body*>(source->ptr);
  size_t n = std::min(length, body->bytes.size() - body->sent);
  std::memcpy(buf, body->bytes.data() + body->sent, n);
  body->sent += n;
  // The end is flagged in the same call that copies the last byte. An empty body gives 0 bytes
  // with EOF at once, which ends the stream with an empty DATA frame.
  if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The list is taken by non-const reference because nghttp2_nv holds plain uint8_t pointers. The
// result borrows from it: adding a header afterwards can move the strings and leave the pointers
// dangling.
std::vector<nghttp2_nv> nvOf(std::vector<Header>& headers) {
  std::vector<nghttp2_nv> nva;
  for (Header& h : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(h.name.data()),
                   reinterpret_cast<uint8_t*>(h.value.data()), h.name.size(), h.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

// One parameter set. The flags steer what Exchange generates, and the test body checks that the
// frames they stand for did or did not appear.
struct Scenario {
  const char* name;
  uint32_t seed;
  int requests;
  bool pushes;
  bool resets;
  bool bigHeaders;  // some blocks over 16 KiB: CONTINUATION
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// Both sessions and what the test told them to do.
class Exchange {
 public:
  // All random choices come from this one seeded generator, so a scenario repeats its run with the
  // same libraries.
  explicit Exchange(const Scenario& s) : s_(s), random_(s.seed) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Exchange::onFrame);
    nghttp2_session_callbacks_set_select_padding_callback(cb, &Exchange::padding);
    nghttp2_session_server_new(&server_, cb, this);
    nghttp2_session_client_new(&client_, cb, this);
    // Each session keeps its own copy of the callbacks, so the object can go as soon as both are
    // made.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry serverSettings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 8192}};
    nghttp2_submit_settings(server_, NGHTTP2_FLAG_NONE, serverSettings, 2);
    // ENABLE_PUSH follows the scenario, because a server may not push to a client that has turned
    // it off.
    nghttp2_settings_entry clientSettings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, s.pushes ? 1u : 0u},
                                               {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536}};
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, clientSettings, 2);
    http2Start(*connection_);
  }

  ~Exchange() {
    nghttp2_session_del(client_);
    nghttp2_session_del(server_);
  }

  // Submitting only queues frames inside a session; pump() is what moves them. The loop pumps
  // after about one request in three, so several streams overlap, and the last pump() carries the
  // resets queued by the cancel() before it.
  void run() {
    for (int i = 0; i < s_.requests; ++i) {
      submitRequest();
      // A few requests in flight at once, then the bytes both ways.
      if (pick(3) == 0) {
        pump();
        cancel();
      }
    }
    pump();
    cancel();
    pump();
  }

  // The requests to cancel are on the wire by now.
  void cancel() {
    for (int32_t id : cancels_) {
      uint32_t key = static_cast<uint32_t>(id);
      // cancels_ is never emptied, so each call sees the old ids again. An entry in expected shows
      // that the reset was already submitted.
      if (expected.count(key) != 0) continue;
      ASSERT_EQ(nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL), 0);
      expected[key] = requests_[id] + " -> reset c";
    }
  }

  // What each stream was told to be, and what the connection told.
  std::map<uint32_t, std::string> expected;
  // Rebuilds one line per stream from the recorder's events, in the wording used for expected. The
  // first final response or reset of a stream decides its outcome, and later ones are ignored.
  std::map<uint32_t, std::string> told() const {
    std::map<uint32_t, std::string> out;
    std::map<uint32_t, std::string> request;
    for (const std::string& line : recorder.lines) {
      std::istringstream in(line);
      std::string kind, side, stream;
      in >> kind;
      // A reset line names the side before the stream, while the other kinds have the stream right
      // after the kind.
      if (kind == "reset") in >> side;
      in >> stream;
      // Other kinds are dropped before std::stoul, which would throw on a word that is not a
      // number.
      if (kind != "request" && kind != "push" && kind != "response" && kind != "reset") continue;
      uint32_t id = static_cast<uint32_t>(std::stoul(stream));
      if (kind == "request") {
        std::string method, authority, path;
        in >> method >> authority >> path;
        request[id] = method + " " + authority + " " + path;
      } else if (kind == "push") {
        std::string word, promised, method, authority, path;
        in >> word >> promised >> method >> authority >> path;
        // The line's own stream is the one that carried the promise; the request text belongs
        // under the promised id, where the pushed response will look for it.
        request[static_cast<uint32_t>(std::stoul(promised))] =
            "push " + method + " " + authority + " " + path;
      } else if (kind == "response") {
        std::string status, vo, interim;
        in >> status >> vo >> interim;
        // An interim head is not an outcome. For "response 5 200 vo=0" the fifth word is missing,
        // interim stays empty, and stream 5 gets its request text plus " -> 200 vo=0".
        if (interim != "interim" && out.count(id) == 0) {
          out[id] = request[id] + " -> " + status + " " + vo;
        }
      } else if (out.count(id) == 0 && request.count(id) != 0) {
        out[id] = request[id] + " -> reset " + side;
      }
    }
    // A request without an outcome still gets an entry. No expected line ends in "none", so a lost
    // answer shows up as a difference.
    for (auto& [id, r] : request) {
      if (out.count(id) == 0) out[id] = r + " -> none";
    }
    return out;
  }

  // The frames that went over the wire, by type, and those PADDED or with PRIORITY: what the
  // scenario claims to exercise is checked to have been there.
  std::map<int, int> frames;
  int padded = 0;
  int prioritized = 0;

  Recorder recorder;
  std::unique_ptr<Http2Connection> connection_ = std::make_unique<Http2Connection>();
  uint64_t fed[2] = {0, 0};

 private:
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap. Adding, removing or reordering a call
  // shifts every later choice in the run.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string word(size_t length) {
    // Lower case matters, since these words also end up in header names, where HTTP/2 forbids
    // capitals. The - 1 below leaves out the terminating NUL.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string w;
    for (size_t i = 0; i < length; ++i) w += kChars[pick(sizeof kChars - 1)];
    return w;
  }

  void submitRequest() {
    static const char* const kMethods[] = {"GET", "GET", "POST", "HEAD", "PUT", "OPTIONS"};
    static const char* const kSites[] = {"site-a.test", "site-b.test:443", "www.example.com"};
    std::string method = kMethods[pick(std::size(kMethods))];
    std::string authority = kSites[pick(std::size(kSites))];
    // About a third of the paths have 1 to 1500 characters after the slash, so some pass the 1024
    // where paths are shown cut. The rest have 0 to 29, and 0 gives a bare "/".
    std::string path = "/" + word(pick(3) == 0 ? 1 + pick(1500) : pick(30));
    auto request = std::make_unique<std::vector<Header>>(std::vector<Header>{
        {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}});
    for (size_t i = pick(8); i > 0; --i) request->push_back({"x-" + word(4), word(pick(60))});
    // The value has 17000 to 25999 characters before HPACK. Huffman coding shortens these
    // characters, so a value just over 16384 could still fit in one frame.
    if (s_.bigHeaders && pick(4) == 0) request->push_back({"cookie", word(17000 + pick(9000))});
    std::vector<nghttp2_nv> nva = nvOf(*request);
    nghttp2_data_provider provider{};
    Body* body = nullptr;
    if (method == "POST" || method == "PUT") {
      bodies_.push_back(std::make_unique<Body>(Body{word(pick(40000)), 0}));
      body = bodies_.back().get();
      // nghttp2 keeps this raw pointer until the body is sent, so the Body lives in bodies_ and
      // not on the stack.
      provider.source.ptr = body;
      provider.read_callback = readBody;
    }
    // Now and then a priority: HEADERS with the PRIORITY flag.
    nghttp2_priority_spec priority;
    // Weights run from 1 to 256, the range HTTP/2 allows. About half the requests are given the
    // priority.
    nghttp2_priority_spec_init(&priority, 0, static_cast<int32_t>(1 + pick(256)), 0);
    // The id is assigned here, though nothing is sent yet. A null provider puts END_STREAM on the
    // HEADERS; a POST or PUT ends with DATA even when its body is empty.
    int32_t id = nghttp2_submit_request(client_, pick(2) == 0 ? &priority : nullptr, nva.data(),
                                        nva.size(), body != nullptr ? &provider : nullptr, nullptr);
    ASSERT_GT(id, 0);
    // Must match how the recorder shows long paths. The marker follows without a space, so told()
    // reads path and marker as one word.
    std::string shownPath = path.substr(0, kHttp2PathBound) + (path.size() > 1024 ? "(cut)" : "");
    requests_[id] = method + " " + authority + " " + shownPath;
    heads_[id] = method == "HEAD";
    headers_.push_back(std::move(request));
    // The client cancels some once they are on the wire; the server leaves those unanswered.
    if (s_.resets && pick(6) == 0) cancels_.push_back(id);
  }

  // The server answers a request whose last frame came.
  void answer(int32_t id) {
    // Runs inside the server's nghttp2_session_mem_recv, by way of onFrame(). What it submits is
    // only queued, and leaves in a later move() from the server.
    uint32_t key = static_cast<uint32_t>(id);
    // Answering here would fill expected for the stream, and cancel() would then skip it.
    if (std::find(cancels_.begin(), cancels_.end(), id) != cancels_.end()) return;
    if (s_.resets && pick(8) == 0) {
      nghttp2_submit_rst_stream(server_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      expected[key] = requests_[id] + " -> reset s";
      return;
    }
    if (s_.pushes && pick(3) == 0) {
      std::string path = "/pushed/" + word(8);
      auto promise =
          std::make_unique<std::vector<Header>>(std::vector<Header>{{":method", "GET"},
                                                                    {":scheme", "https"},
                                                                    {":authority", "site-a.test"},
                                                                    {":path", path}});
      std::vector<nghttp2_nv> nva = nvOf(*promise);
      // The promise travels on the client's stream, so it has to be queued before the response
      // that ends that stream.
      int32_t pushed = nghttp2_submit_push_promise(server_, NGHTTP2_FLAG_NONE, id, nva.data(),
                                                   nva.size(), nullptr);
      ASSERT_GT(pushed, 0);
      headers_.push_back(std::move(promise));
      // The text has the form told() builds for a pushed request, starting with "push".
      requests_[pushed] = "push GET site-a.test " + path;
      respond(pushed);
    }
    if (pick(5) == 0) {
      auto interim = std::make_unique<std::vector<Header>>(
          std::vector<Header>{{":status", "103"}, {"link", "</s.css>; rel=preload"}});
      std::vector<nghttp2_nv> nva = nvOf(*interim);
      // Without END_STREAM the stream stays open for the final head from respond(). Nothing goes
      // into expected, because told() skips interim heads.
      nghttp2_submit_headers(server_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                             nullptr);
      headers_.push_back(std::move(interim));
    }
    respond(id);
  }

  void respond(int32_t id) {
    static const char* const kStatuses[] = {"200", "200", "204", "301", "304", "404", "500", "503"};
    std::string status = kStatuses[pick(std::size(kStatuses))];
    auto response = std::make_unique<std::vector<Header>>(std::vector<Header>{
        {":status", status}, {"server", "test"}, {"content-type", "text/" + word(5)}});
    // "0" is what the connection is expected to tell when the header is absent. When present, the
    // value is 100 to 599.
    std::string vo = "0";
    if (pick(4) == 0) {
      vo = std::to_string(100 + pick(500));
      response->push_back({"vo-status", vo});
    }
    if (s_.bigHeaders && pick(6) == 0) response->push_back({"set-cookie", word(20000)});
    std::vector<nghttp2_nv> nva = nvOf(*response);
    nghttp2_data_provider provider{};
    // 204, 304 and answers to HEAD carry no body, and about a quarter of the others go without one
    // too. A pushed id is not in heads_, so the lookup adds it as false.
    bool withBody = status != "204" && status != "304" && !heads_[id] && pick(4) != 0;
    if (withBody) {
      bodies_.push_back(std::make_unique<Body>(Body{word(pick(50000)), 0}));
      provider.source.ptr = bodies_.back().get();
      provider.read_callback = readBody;
    }
    ASSERT_EQ(nghttp2_submit_response(server_, id, nva.data(), nva.size(),
                                      withBody ? &provider : nullptr),
              0);
    headers_.push_back(std::move(response));
    expected[static_cast<uint32_t>(id)] = requests_[id] + " -> " + status + " vo=" + vo;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Exchange* x = static_cast<Exchange*>(user);
    // Both sessions share the callbacks and the user pointer, so the client's own received frames
    // have to be filtered out.
    if (session != x->server_) return 0;
    // A request ends on HEADERS when it has no body and on DATA otherwise. nghttp2 reports HEADERS
    // once the whole block is in, CONTINUATION included.
    bool requestEnded = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (requestEnded) x->answer(frame->hd.stream_id);
    return 0;
  }

  // Padding on every frame that takes it, now and then.
  static ssize_t padding(nghttp2_session*, const nghttp2_frame* frame, size_t maxPayload,
                         void* user) {
    Exchange* x = static_cast<Exchange*>(user);
    size_t length = frame->hd.length;
    // Returning the frame's own length means no padding. Otherwise the result must lie between
    // that length and maxPayload: a 100-byte frame with a pick of 200 becomes 300, unless the
    // maximum is lower.
    if (x->pick(3) != 0) return static_cast<ssize_t>(length);
    return static_cast<ssize_t>(std::min(maxPayload, length + x->pick(256)));
  }

  // One side's pending bytes to the other side and to the connection, in random pieces.
  bool move(nghttp2_session* from, nghttp2_session* to, Http2Side side) {
    bool moved = false;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(from, &data);
      if (n <= 0) break;
      moved = true;
      // Copied because the session's buffer is only valid until its next send call.
      Bytes bytes(data, data + n);
      std::vector<size_t> cuts;
      // Cuts lie 1 to 700 bytes apart and strictly inside the chunk, so no piece is empty. Cuts at
      // 400 and 900 split 1500 bytes into 400, 500 and 600.
      for (size_t at = 1 + pick(700); at < bytes.size(); at += 1 + pick(700)) cuts.push_back(at);
      fed[static_cast<int>(side)] += bytes.size();
      count(side, bytes);
      feedCut(*connection_, recorder, side, bytes, cuts);
      EXPECT_GE(nghttp2_session_mem_recv(to, bytes.data(), bytes.size()), 0);
    }
    return moved;
  }

  // Walks the frame headers independently of the connection under test. A chunk may end in the
  // middle of a frame, so the unfinished tail waits in wire_ for the next call.
  void count(Http2Side side, const Bytes& bytes) {
    Bytes& w = wire_[static_cast<int>(side)];
    w += bytes;
    size_t at = 0;
    if (side == Http2Side::kClient && !prefaceSkipped_) {
      // The client's first 24 bytes are the connection preface, not a frame. Until all of them are
      // there, nothing is counted.
      if (w.size() < 24) return;
      at = 24;
      prefaceSkipped_ = true;
    }
    while (w.size() - at >= 9) {
      // The header is 9 bytes: a 24-bit big-endian length, type, flags and stream id. Bytes 0, 1,
      // 44 give 256 + 44 = 300, so the next frame starts 309 bytes on.
      size_t length = (size_t{w[at]} << 16) | (size_t{w[at + 1]} << 8) | w[at + 2];
      if (w.size() - at < 9 + length) break;
      uint8_t type = w[at + 3];
      uint8_t flags = w[at + 4];
      ++frames[type];
      bool paddable = type == kData || type == kHeaders || type == kPushPromise;
      if (paddable && (flags & kPadded) != 0) ++padded;
      if (type == kHeaders && (flags & kPrio) != 0) ++prioritized;
      at += 9 + length;
    }
    w.erase(w.begin(), w.begin() + static_cast<long>(at));
  }

  void pump() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = move(client_, server_, Http2Side::kClient);
      // move() stands first so that || cannot skip it when the client has already sent something.
      moved = move(server_, client_, Http2Side::kServer) || moved;
      // One side's bytes can make the other queue more, such as answers, acknowledgements and
      // window updates. Only a round in which both are silent ends the exchange.
      if (!moved) return;
    }
    ADD_FAILURE() << "the sessions never settled";
  }

  // A reference, so the scenario must outlive the Exchange.
  const Scenario& s_;
  std::mt19937 random_;
  nghttp2_session* client_ = nullptr;
  nghttp2_session* server_ = nullptr;
  std::map<int32_t, std::string> requests_;
  std::map<int32_t, bool> heads_;  // HEAD: its answer has no body
  std::vector<int32_t> cancels_;
  Bytes wire_[2];
  bool prefaceSkipped_ = false;
  // Holding pointers keeps each list and body at a fixed address while these vectors grow.
  std::vector<std::unique_ptr<std::vector<Header>>> headers_;
  std::vector<std::unique_ptr<Body>> bodies_;
};

// The seeds are part of the test: the checks on frame types need each run to produce the frames
// its flags promise.
const Scenario kScenarios[] = {
    {"Plain", 1, 40, false, false, false},         {"ManyAtOnce", 2, 200, false, false, false},
    {"Continuation", 3, 40, false, false, true},   {"Pushes", 4, 40, true, false, false},
    {"Resets", 5, 60, false, true, false},         {"Everything", 6, 120, true, true, true},
    {"EverythingAgain", 7, 120, true, true, true},
};

class Http2SessionDiff : public ::testing::TestWithParam<Scenario> {};

TEST_P(Http2SessionDiff, EveryStreamIsWhatTheSessionsSent) {
  Exchange x(GetParam());
  x.run();
  // Checked first and fatal, with the failure code as the message, since the stream comparison
  // means little once the connection has fallen back to bytes only.
  ASSERT_FALSE(http2BytesOnly(*x.connection_)) << static_cast<int>(http2FailureOf(*x.connection_));
  std::map<uint32_t, std::string> told = x.told();
  EXPECT_EQ(told, x.expected);
  // Every byte fed must be accounted for, either reported to the recorder or still held back as
  // unreported. Index 0 is the client's side and 1 the server's.
  EXPECT_EQ(x.recorder.bytes[0] + http2UnreportedBytes(*x.connection_, Http2Side::kClient),
            x.fed[0]);
  EXPECT_EQ(x.recorder.bytes[1] + http2UnreportedBytes(*x.connection_, Http2Side::kServer),
            x.fed[1]);
  EXPECT_EQ(http2OpenStreams(*x.connection_), 0);
  // What the scenario is for was on the wire.
  const Scenario& s = GetParam();
  EXPECT_GT(x.padded, 0);
  EXPECT_GT(x.prioritized, 0);
  // Compared both ways: the frame type must occur when the flag is set and must be absent when it
  // is not. A type never seen reads as 0.
  EXPECT_EQ(x.frames[kContinuation] > 0, s.bigHeaders);
  EXPECT_EQ(x.frames[kPushPromise] > 0, s.pushes);
  EXPECT_EQ(x.frames[kRstStream] > 0, s.resets);
}

INSTANTIATE_TEST_SUITE_P(Nghttp2, Http2SessionDiff, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           // Becomes part of the test's name, so scenario names must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vostrel
