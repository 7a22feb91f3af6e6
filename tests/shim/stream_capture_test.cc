// stream_capture_test.cc -- the hooks over whole conversations: pipelined requests answered in
// order, interim responses, protocol switches and HTTP/2, heads split into single bytes, and
// calls that move fewer bytes than their buffer holds (partial writes, MSG_TRUNC).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/counting/connection_state.h"
#include "common/counting/counting.h"
#include "common/counting/http_stream.h"
#include "shim/descriptor_table.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

// Tracks the descriptors a test opens, so that they are closed even when an assertion ends the
// test early.
class StreamCaptureTest : public testing::HookTest {
 protected:
  // The descriptors are closed before the base class tears down, so these closes still run with
  // the fixture in place.
  void TearDown() override {
    for (int fd : open_) close(fd);
    HookTest::TearDown();
  }
  // Opens a plain connection and records the server end first, then the client end. Tests that
  // close the server themselves rely on this order when they remove its entry from open_.
  int connect(int* client) {
    int server = acceptConnection(2, client);
    open_.push_back(server);
    open_.push_back(*client);
    return server;
  }
  ssize_t put(int server, const std::string& bytes) {
    return write(server, bytes.data(), bytes.size());
  }
  // Descriptors still to be closed at teardown. A test that closes one itself has to remove it
  // here, since the number may by then belong to another file.
  std::vector<int> open_;
};

// Sums over categories, not requests: one request is pending in each category it matches. A single
// POST to /a/form, which matches two, gives 2.
int32_t pendingOf(const WorkingResult& r, int site) {
  int32_t sum = 0;
  for (int k = 0; k < kMaxCategories; ++k) sum += countRead(r.categoryCounters[site][k].pending);
  return sum;
}

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n";        // categories 0
const std::string kGetBeta = "GET /x HTTP/1.1\r\nHost: beta\r\n\r\n";      // beta, category 0
const std::string kGetGif = "GET /b.gif HTTP/1.1\r\nHost: alpha\r\n\r\n";  // category 1

// Three requests arrive in one read and are answered in one write. Each answer must be paired with
// the oldest unanswered request, and the end of each body must be found to reach the next status
// line.
TEST_F(StreamCaptureTest, PipelinedRequestsAreEachCountedAndAnsweredInOrder) {
  int client = -1;
  int server = connect(&client);
  deliver(client, server, kGetA + kGetBeta + kGetGif);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 3);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived),
            static_cast<int32_t>(kGetA.size() + kGetGif.size()));
  EXPECT_EQ(countRead(r.siteCounters[1].bytesReceived), static_cast<int32_t>(kGetBeta.size()));
  EXPECT_EQ(countRead(r.siteCounters[0].connections), 1) << "one connection, however many requests";
  // Alpha has /a waiting in category 0 and the gif in category 1; beta has one request waiting in
  // its category 0.
  EXPECT_EQ(pendingOf(r, 0), 2);
  EXPECT_EQ(pendingOf(r, 1), 1);

  // All three answers in one write, as a server flushes a pipelined batch: a length, a chunked
  // body, a length.
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // This body has no stated length. It ends at the zero-size chunk and the empty line after it,
  // and only there may the third status line be looked for.
  std::string second = "HTTP/1.1 404 No\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n";
  std::string third = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(put(server, first + second + third),
            static_cast<ssize_t>(first.size() + second.size() + third.size()));
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 1);
  EXPECT_EQ(countRead(r.siteCounters[1].status4xx), 1) << "the second answer is beta's";
  EXPECT_EQ(countRead(r.siteCounters[0].status5xx), 1) << "the third is alpha's gif";
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), 0);
  EXPECT_EQ(countRead(r.categoryCounters[1][0].errors), 1);
  EXPECT_EQ(countRead(r.categoryCounters[0][1].errors), 1);
  // A single write is divided among sites: alpha gets the bytes of the first and third answers,
  // beta those of the second, chunk framing included.
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent),
            static_cast<int32_t>(first.size() + third.size()));
  EXPECT_EQ(countRead(r.siteCounters[1].bytesSent), static_cast<int32_t>(second.size()));
  EXPECT_EQ(pendingOf(r, 0) + pendingOf(r, 1), 0);
  close(server);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
  // The first entry is the server end closed above; the client end stays for teardown.
  open_.erase(open_.begin());
}

TEST_F(StreamCaptureTest, RequestsBeyondTheQueueAreCountedButNotAnswered) {
  int client = -1;
  int server = connect(&client);
  std::string batch;
  // Two requests more than can be remembered. They are counted at every level when read, but they
  // never become pending, so their answers have no site to go to.
  const int total = kPipelineDepth + 3;  // one answered at a time, kPipelineDepth waiting
  for (int i = 0; i < total; ++i) batch += kGetA;
  deliver(client, server, batch);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), total);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), total);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].requests), total);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), kPipelineDepth + 1);
  std::string answers;
  for (int i = 0; i < total; ++i) answers += "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n";
  put(server, answers);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), total);
  // The two answers beyond the queue still raise the global count, which needs no request to
  // charge. Site 0 gets only the ones whose request was remembered.
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), kPipelineDepth + 1);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), 0);
}

// Once an answer cannot be read, its end is unknown, so later answers can no longer be matched to
// requests. The waiting requests are settled without a status, or they would stay pending for
// good.
TEST_F(StreamCaptureTest, AnUnreadableAnswerSettlesTheRestOfTheBatchWithoutStatus) {
  int client = -1;
  int server = connect(&client);
  deliver(client, server, kGetA + kGetGif + kGetBeta);
  WorkingResult& r = resultOf(server);
  // The valid 404 after the garbage sits in the same write and must be ignored, because reading
  // stopped at the first answer.
  put(server, "garbage that is no status line\r\n\r\nHTTP/1.1 404 X\r\n\r\n");
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 0) << "nothing after a lost answer is read";
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), 1) << "its own status is unknown";
  EXPECT_EQ(countRead(r.categoryCounters[0][1].pending), 0) << "waiting behind it: settled";
  EXPECT_EQ(pendingOf(r, 1), 0);
  // The next request read starts the reading of answers again.
  deliver(client, server, kGetBeta);
  // Beta's new request must get this 503. If the lost batch still held the queue, the status would
  // go to alpha or nowhere.
  put(server, "HTTP/1.1 503 X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(countRead(r.siteCounters[1].status5xx), 1);
  EXPECT_EQ(pendingOf(r, 1), 0);
}

// A 1xx answer other than 101 is a head of its own but not the final one. It must neither settle
// the request nor take the place of the 404 that follows.
TEST_F(StreamCaptureTest, InterimResponsesDoNotEndTheRequest) {
  int client = -1;
  int server = connect(&client);
  // A body that reads like a request for another site must stay a body.
  std::string body = "GET / HTTP/1.1\r\nHost: beta\r\n\r\n";
  std::string head =
      "POST /a/form HTTP/1.1\r\nHost: alpha\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  deliver(client, server, head);
  WorkingResult& r = resultOf(server);
  put(server, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(pendingOf(r, 0), 2) << "categories 0 and 2 still wait for the final status";
  // The body arrives in a later read than its head, so the byte count from Content-Length has to
  // carry over between reads. Without it this text would be counted as a request to beta.
  deliver(client, server, body);
  put(server, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n");
  EXPECT_EQ(pendingOf(r, 0), 2);
  put(server, "HTTP/1.1 404 Missing\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 0) << "the body was not scanned as a head";
  // Head and body are both charged to alpha, although the body names beta.
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived),
            static_cast<int32_t>(head.size() + body.size()));
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), 1);
  EXPECT_EQ(pendingOf(r, 0), 0);
}

// After a 101 the connection stops being read as HTTP/1. Bytes then count globally only, since
// there are no further heads to tie them to a site.
TEST_F(StreamCaptureTest, SwitchingProtocolsLeavesBytesOnly) {
  int client = -1;
  int server = connect(&client);
  deliver(client, server,
          "GET /a HTTP/1.1\r\nHost: alpha\r\nConnection: Upgrade, HTTP2-Settings\r\n"
          "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
  WorkingResult& r = resultOf(server);
  std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  // The explicit length of 9 is needed because the frame holds zero bytes, and a plain literal
  // would end at the first. The frame shares a write with the 101 head, so the switch must take
  // effect in the middle of a buffer.
  put(server, switched + std::string("\0\0\x06\x04\0\0\0\0\0", 9));
  // The site counts are recorded after the switch and compared later. The test thus fixes only
  // that they stop moving, not how the bytes in the switching write were charged.
  int32_t siteSent = countRead(r.siteCounters[0].bytesSent);
  int32_t siteReceived = countRead(r.siteCounters[0].bytesReceived);
  EXPECT_EQ(pendingOf(r, 0), 0) << "the upgrade request was answered";
  // HTTP/2 from here: frames that happen to read like HTTP/1 are not requests or answers.
  deliver(client, server, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kGetBeta);
  put(server, "HTTP/1.1 500 X\r\n\r\n");
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 0);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent), siteSent) << "bytes only at the global level";
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), siteReceived);
  deliver(client, server, std::string("\0\0\0\x07\0\0\0\0\0", 9));  // the client's GOAWAY last
  close(server);
  open_.erase(open_.begin());
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
}

// Here HTTP/2 starts with the first bytes, with no upgrade request. No site is ever known, so even
// the connection itself is charged to none.
TEST_F(StreamCaptureTest, PriorKnowledgeHttp2IsBytesOnly) {
  int client = -1;
  int server = connect(&client);
  // The 33 bytes are the 24-byte HTTP/2 connection preface and one empty 9-byte SETTINGS frame.
  std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33);
  deliver(client, server, preface);
  put(server, std::string("\0\0\0\x04\0\0\0\0\0", 9));
  deliver(client, server, kGetA);  // bytes inside HTTP/2 frames, whatever they read like
  put(server, "HTTP/1.1 404 X\r\n\r\n");
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived),
            static_cast<int32_t>(preface.size() + kGetA.size()));
  // The 9-byte frame and the 18 bytes that look like a 404 are both counted, but no status is
  // taken from the second.
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 9 + 18);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 0);
  for (int s = 0; s < kMaxSites; ++s) {
    EXPECT_EQ(countRead(r.siteCounters[s].requests) + countRead(r.siteCounters[s].connections) +
                  countRead(r.siteCounters[s].bytesReceived) +
                  countRead(r.siteCounters[s].bytesSent),
              0)
        << s;
  }
  close(server);
  open_.erase(open_.begin());
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0) << "a connection without requests aborts none";
}

// The parser must keep its place between reads, since no single read holds even a full token. The
// host comes last, so the site is known only near the end.
TEST_F(StreamCaptureTest, AHeadReadOneByteAtATimeFindsItsSite) {
  int client = -1;
  int server = connect(&client);
  std::string head = "GET /a/b.gif HTTP/1.1\r\nUser-Agent: slow\r\nHost: www.alpha\r\n\r\n";
  for (char c : head) ASSERT_EQ(deliver(client, server, std::string(1, c)), 1);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  // Bytes read before the site was known must be charged to it afterwards; otherwise only the last
  // few would appear here.
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), static_cast<int32_t>(head.size()));
  for (int k : {0, 1, 2}) EXPECT_EQ(countRead(r.categoryCounters[0][k].requests), 1) << k;
}

// The padding alone fills kHeadBound, which puts the Host line out of reach. The request is still
// counted and the end of the head still found, as the second request shows, but no site is
// assigned.
TEST_F(StreamCaptureTest, ALongHeadIsCountedWithoutASiteAndLoggedOnce) {
  int client = -1;
  int server = connect(&client);
  std::string padding = "X-Pad: " + std::string(kHeadBound, 'p') + "\r\n";
  std::string head = "GET /a HTTP/1.1\r\n" + padding + "Host: alpha\r\n\r\n";
  deliver(client, server, head);
  // Sent again on the same connection to show that the log line is not repeated.
  deliver(client, server, head);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 0);
  std::string log = testing::adapterLogText();
  const std::string line = "request head over";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

// A buffer of `size` bytes (a whole number of pages) whose last page cannot be read: a scan of
// more than the kernel moved faults there.
struct GuardedTail {
  // The size must be at least one page. With exactly one page, readable() is 0 and data itself
  // points at the protected page.
  explicit GuardedTail(size_t size) : size(size) {
    data = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Reading the protected page in user code raises a fault that ends the test program, while a
    // system call given the same address just fails or stops short. Only a scan by the hooks can
    // therefore crash here.
    mprotect(data + size - page(), page(), PROT_NONE);
  }
  ~GuardedTail() { munmap(data, size); }
  static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  size_t readable() const { return size - page(); }
  size_t size;
  char* data;
};

struct PartialWriteCase {
  const char* name;
  std::function<ssize_t(int, const char*, size_t)> call;
};

// The hook gets a 1 MiB buffer of which the socket takes only a part. Scanning by the requested
// size instead of the returned count would run into the protected page.
TEST_F(StreamCaptureTest, APartialWriteIsReadOnlyAsFarAsItSent) {
  std::vector<PartialWriteCase> calls = {
      {"write", [](int d, const char* p, size_t n) { return write(d, p, n); }},
      {"send", [](int d, const char* p, size_t n) { return send(d, p, n, MSG_DONTWAIT); }},
      {"writev",
       [](int d, const char* p, size_t n) {
         // The first buffer is exactly the 17-byte status line with its line end, so the scan has
         // to cross into the second buffer and still stop at the sent count.
         iovec parts[2] = {{const_cast<char*>(p), 17}, {const_cast<char*>(p) + 17, n - 17}};
         return writev(d, parts, 2);
       }},
  };
  const size_t size = 1 << 20;
  for (const PartialWriteCase& c : calls) {
    SCOPED_TRACE(c.name);
    int client = -1;
    int server = connect(&client);
    deliver(client, server, kGetA);
    int small = 4096;
    // Small buffers on both ends and no reader on the client side make the socket fill up early.
    // Together with non-blocking mode the call returns a short count instead of waiting.
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(fcntl(server, F_SETFL, O_NONBLOCK), 0);
    // One header line that runs to the unreadable page: any scan beyond the sent bytes faults.
    GuardedTail buffer(size);
    std::memset(buffer.data, 'x', buffer.readable());
    std::memcpy(buffer.data, "HTTP/1.1 404 Hm\r\nX-Long: ", 26);
    ssize_t sent = c.call(server, buffer.data, size);
    ASSERT_GT(sent, 0);
    // A send that reached the protected page would prove nothing about where the scan stops, so
    // the test insists on a real partial write.
    ASSERT_LT(sent, static_cast<ssize_t>(buffer.readable()))
        << "the socket took it all: no partial write";
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.bytesSent), static_cast<int32_t>(sent));
    EXPECT_EQ(countRead(r.siteCounters[0].bytesSent), static_cast<int32_t>(sent));
    EXPECT_EQ(countRead(r.globalCounters.status4xx), 0) << "the head has not ended yet";
    close(server);
    // The second entry from the end is the server just closed, since connect() records the server
    // before the client. The client stays open until teardown.
    open_.erase(open_.end() - 2);
    reinitializeAll();
  }
}

// On a TCP socket under Linux, MSG_TRUNC takes bytes off the stream without copying them. The
// buffer then holds nothing to scan, although the call returns 100.
TEST_F(StreamCaptureTest, TruncatingReceivesCountBytesAndScanNothing) {
  int client = -1;
  int server = connect(&client);
  GuardedTail unreadable(GuardedTail::page());  // the buffer itself is the unreadable page
  ASSERT_EQ(send(client, kGetA.data(), kGetA.size(), 0), static_cast<ssize_t>(kGetA.size()));
  // Fills the 32-byte request up to the 100 bytes that the receive below asks for.
  std::string rest(100 - kGetA.size(), 'z');
  ASSERT_EQ(send(client, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  // Gives both sends time to arrive, so that one receive can return all 100 bytes.
  usleep(20000);
  ASSERT_EQ(recv(server, unreadable.data, 100, MSG_TRUNC), 100);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), 100);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0) << "bytes the scan never saw";
}

// Discarded bytes can still be accounted for inside a body of known length. The 50 bytes use up
// the Content-Length, so the next read is taken as the start of a new head.
TEST_F(StreamCaptureTest, TruncatedBodyBytesAreSteppedOver) {
  int client = -1;
  int server = connect(&client);
  std::string head = "POST /a HTTP/1.1\r\nHost: alpha\r\nContent-Length: 50\r\n\r\n";
  deliver(client, server, head);
  std::string body(50, 'b');
  ASSERT_EQ(send(client, body.data(), body.size(), 0), 50);
  usleep(20000);
  // A null buffer is enough because nothing is copied. It also means that any attempt to scan the
  // received bytes would crash.
  ASSERT_EQ(recv(server, nullptr, 50, MSG_TRUNC), 50);
  put(server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  deliver(client, server, kGetBeta);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 1) << "the head after the body is read";
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), static_cast<int32_t>(head.size() + 50));
}

TEST_F(StreamCaptureTest, AConnectionStartsWithNothingOfThePreviousOnTheSlot) {
  int client = -1;
  int server = connect(&client);
  deliver(client, server, kGetA + kGetGif + "GET /a HTTP/1.1\r\nHo");  // one waiting, one cut
  WorkingResult& r = resultOf(server);
  close(server);
  close(client);
  open_.clear();
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), 0) << "the one being answered: aborted";
  EXPECT_EQ(countRead(r.categoryCounters[0][1].pending), 0) << "the one waiting: settled at close";
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 0);
  int next = connect(&client);
  deliver(client, next, kGetBeta);
  EXPECT_EQ(countRead(r.categoryCounters[0][1].pending), 0);
  EXPECT_EQ(countRead(r.globalCounters.requests), 3) << "the cut head is not continued";
  EXPECT_EQ(countRead(r.siteCounters[1].requests), 1);
  put(next, "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(countRead(r.siteCounters[1].status4xx), 1) << "answers the new connection's request";
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), 0);
}

// A keep-alive connection whose requests name one site after another (a reverse proxy's): it is
// open at the site of its latest request only, at none after a request no site takes, and at
// none once closed; its categories' pending and the levels come back to 0 whether its last
// request was answered, left unanswered or still waiting behind another.
struct HostStep {
  const char* host;  // "-": a host no site takes
  bool answered;
  int openAt;  // the site the connection is open at afterwards, -1 none
};

struct SwitchCase {
  const char* name;
  std::vector<HostStep> steps;
};

class HostSwitchTest : public StreamCaptureTest,
                       public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(HostSwitchTest, TheConnectionIsOpenAtItsCurrentSiteAndAtNoneOnceClosed) {
  int client = -1;
  int server = connect(&client);
  WorkingResult* r = nullptr;
  for (const HostStep& step : GetParam().steps) {
    const std::string host = std::string(step.host) == "-" ? "gamma" : step.host;
    deliver(client, server, "GET /a HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    if (step.answered) put(server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    r = &resultOf(server);
    SCOPED_TRACE(host);
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(countRead(r->siteCounters[s].activeConnections), step.openAt == s ? 1 : 0)
          << "site " << s;
    }
    EXPECT_EQ(countRead(r->globalCounters.activeConnections), 1);
  }
  close(server);
  open_.erase(open_.begin());
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(countRead(r->siteCounters[s].activeConnections), 0) << "site " << s;
    EXPECT_EQ(pendingOf(*r, s), 0) << "site " << s;
  }
  EXPECT_EQ(countRead(r->globalCounters.activeConnections), 0);
  EXPECT_LE(countRead(r->siteCounters[0].connections) + countRead(r->siteCounters[1].connections),
            1)
      << "a connection is counted once, at the first site it names";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostSwitchTest,
    ::testing::Values(
        SwitchCase{"alphaThenBeta", {{"alpha", true, 0}, {"beta", true, 1}}},
        SwitchCase{"backAndForth",
                   {{"alpha", true, 0}, {"beta", true, 1}, {"alpha", true, 0}, {"beta", true, 1}}},
        SwitchCase{"toNoSiteAndBack", {{"alpha", true, 0}, {"-", true, -1}, {"beta", true, 1}}},
        SwitchCase{"noSiteFirst", {{"-", true, -1}, {"alpha", true, 0}}},
        SwitchCase{"sameSiteAgain", {{"beta", true, 1}, {"beta", true, 1}, {"beta", true, 1}}},
        SwitchCase{"lastUnanswered", {{"alpha", true, 0}, {"beta", false, 1}}},
        SwitchCase{"secondWaitsBehindFirst", {{"alpha", false, 0}, {"beta", false, 1}}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vostrel
