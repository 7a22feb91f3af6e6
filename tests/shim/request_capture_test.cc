// request_capture_test.cc -- what the read-side hooks count on measured connections: bytes,
// requests, the site and categories of each request, SSL connections, the other read calls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/counting/counting.h"
#include "shim/descriptor_table.h"
#include "tests/shim/hook_fixture.h"

// These are the bounds-checked forms of read and recv in glibc, which take the destination
// buffer's size as an additional argument. They are declared here by hand so that a test can call
// them by name, whatever fortify level the test itself is built with.
extern "C" ssize_t __read_chk(int, void*, size_t, size_t);
extern "C" ssize_t __recv_chk(int, void*, size_t, size_t, int);

namespace vostrel {
namespace {

// Each test accepts a loopback connection, moves bytes over it and then reads the counters that
// resultOf gives for the accepted descriptor. The expectations are absolute values, not
// differences, so the counters have to start from zero.
class RequestCaptureTest : public testing::HookTest {
 protected:
  // The descriptors are closed first, while the base fixture's state is still in place, and only
  // then does the base class tear down.
  void TearDown() override {
    for (int fd : open_) close(fd);
    HookTest::TearDown();
  }
  // The kind selects how the connection is classed: 2 is scanned as plain HTTP, 1 is an SSL
  // connection, and -1 is accepted through a socket the shim does not measure. Both ends are
  // recorded for TearDown, server first and then client, so the newest pair is at the back of
  // open_.
  int connect(int kind, int* client) {
    int server = acceptConnection(kind, client);
    open_.push_back(server);
    open_.push_back(*client);
    return server;
  }
  // Descriptors TearDown still has to close. A test that closes a pair itself must take it out of
  // here, or the same number would be closed a second time.
  std::vector<int> open_;
};

// One request head and what a single read of it should count. With site -1 and requests 1 the
// request counts globally but at no site; with requests 0 only its bytes count.
struct RequestCase {
  const char* name;
  std::string request;
  int site;                  // -1: no site
  std::set<int> categories;  // of that site
  int requests = 1;          // 0: not an HTTP/1 request, bytes only
};

// Site 0 "alpha" (alias www.alpha): categories 0 "/a*", 1 "*.gif", 2 "/a/*"; site 1 "beta": 0 "*".
std::vector<RequestCase> requestCases() {
  return {
      {"site0 one category", "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n", 0, {0}},
      {"alias, port, three categories",
       "GET /a/x.gif HTTP/1.1\r\nHost: www.alpha:80\r\n\r\n",
       0,
       {0, 1, 2}},
      {"site0 no category", "GET /zz HTTP/1.0\r\nUser-Agent: t\r\nHost: ALPHA\r\n\r\n", 0, {}},
      {"site1", "POST /form HTTP/1.1\r\nHost: beta\r\nContent-Length: 0\r\n\r\n", 1, {0}},
      {"unknown host", "GET /a HTTP/1.1\r\nHost: gamma\r\n\r\n", -1, {}},
      {"other port", "GET /a HTTP/1.1\r\nHost: alpha:8080\r\n\r\n", -1, {}},
      {"no host header", "GET /a HTTP/1.0\r\n\r\n", -1, {}},
      {"lower-case header name", "GET /a HTTP/1.1\r\nhost: alpha\r\n\r\n", -1, {}},
      {"lower-case method token", "get /a HTTP/1.1\r\nHost: alpha\r\n\r\n", 0, {0}},
      {"not HTTP", "\x16\x03\x01 binary hello", -1, {}, 0},
      {"HTTP/2 preface",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12\x04", 28),
       -1,
       {},
       0},
      {"HTTP/1 line without a version", "GET /a\r\nHost: alpha\r\n\r\n", -1, {}, 0},
      {"PATCH at its site", "PATCH /a HTTP/1.1\r\nHost: alpha\r\n\r\n", 0, {0}},
      {"PROPFIND in three categories",
       "PROPFIND /a/x.gif HTTP/1.1\r\nHost: alpha\r\nDepth: 0\r\n\r\n",
       0,
       {0, 1, 2}},
      {"MKCOL at the other site", "MKCOL /new/ HTTP/1.1\r\nHost: beta\r\n\r\n", 1, {0}},
      {"no token first", "/a HTTP/1.1\r\nHost: alpha\r\n\r\n", -1, {}, 0},
  };
}

TEST_F(RequestCaptureTest, FirstReadOfARequestIsScannedAndMatched) {
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    int client = -1;
    int server = connect(2, &client);
    ASSERT_GT(server, 0);
    const int32_t n = static_cast<int32_t>(c.request.size());
    ASSERT_EQ(deliver(client, server, c.request), n);
    // Counters are read straight after the one delivery, with no response written, so the request
    // is still open in everything checked below.
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), c.requests);
    EXPECT_EQ(countRead(r.globalCounters.bytesReceived), n);
    EXPECT_EQ(requestOf(server).siteIndex, c.site);
    // The loop covers every site and category slot, not just the expected one, so a count that
    // lands in the wrong place fails too. With c.site at -1 no slot matches and all of them must
    // be zero.
    for (int s = 0; s < kMaxSites; ++s) {
      const CounterBlock& block = r.siteCounters[s];
      bool matched = s == c.site;
      EXPECT_EQ(countRead(block.requests), matched ? 1 : 0) << "site " << s;
      EXPECT_EQ(countRead(block.connections), matched ? 1 : 0) << "site " << s;
      EXPECT_EQ(countRead(block.activeConnections), matched ? 1 : 0) << "site " << s;
      EXPECT_EQ(countRead(block.bytesReceived), matched ? n : 0) << "site " << s;
      for (int k = 0; k < kMaxCategories; ++k) {
        bool hit = matched && c.categories.count(k) == 1;
        EXPECT_EQ(countRead(r.categoryCounters[s][k].requests), hit ? 1 : 0) << s << "/" << k;
        // pending stays at 1 because nothing has answered the request yet.
        EXPECT_EQ(countRead(r.categoryCounters[s][k].pending), hit ? 1 : 0) << s << "/" << k;
      }
    }
    if (!c.categories.empty()) {
      EXPECT_GT(requestOf(server).startTime.seconds, 0) << "start time taken";
    }
    // The flag is 0 once a request has matched a site and 1 in the cases that found none,
    // including those that are not HTTP/1 at all.
    EXPECT_EQ(seenHttpConnection(server), c.site >= 0 ? 0 : 1);
    close(server);
    // Removes the pair connect pushed last, since both ends are closed here. If an assertion above
    // returns early, the pair stays listed and TearDown closes it.
    open_.pop_back();
    open_.pop_back();
    close(client);
    // Clears the counts of this case, as the next one again expects absolute values such as
    // requests equal to 1.
    reinitializeAll();
  }
}

// The break falls inside the Host value, "al" and then "pha", so neither piece names the site
// alone. The first read brings 27 bytes and the second 20; once the site is known, all 47 must be
// credited to it.
TEST_F(RequestCaptureTest, AHeadSplitOverReadsIsOneRequestAtItsSite) {
  int client = -1;
  int server = connect(2, &client);
  std::string first = "GET /a/b HTTP/1.1\r\nHost: al";
  std::string second = "pha\r\nAccept: */*\r\n\r\n";
  deliver(client, server, first);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0) << "the Host value is not complete yet";
  deliver(client, server, second);
  int32_t total = static_cast<int32_t>(first.size() + second.size());
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), total);
  EXPECT_EQ(requestOf(server).siteIndex, 0);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), total) << "the first piece's bytes too";
  EXPECT_EQ(countRead(r.categoryCounters[0][2].requests), 1) << "/a/*";
}

TEST_F(RequestCaptureTest, KeepAliveRequestsCountAgainButNotTheConnection) {
  int client = -1;
  int server = connect(2, &client);
  std::string request = "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n";
  std::string body = "GET /a HTTP/1.1\r\nHost: alpha\r\nContent-Length: 4\r\n\r\n";
  deliver(client, server, request);
  // The response settles the first request and lets the next read begin a new one on the same
  // connection.
  ASSERT_EQ(write(server, "HTTP/1.1 200 OK\r\n\r\n", 19), 19);
  deliver(client, server, body);
  deliver(client, server, "abcd");  // the body of the second request: bytes only
  WorkingResult& r = resultOf(server);
  // 32 bytes for the first head, 51 for the second and 4 for the body make 87, all credited to
  // site 0.
  int32_t total = static_cast<int32_t>(request.size() + body.size() + 4);
  EXPECT_EQ(countRead(r.globalCounters.requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 2);
  EXPECT_EQ(countRead(r.siteCounters[0].connections), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), total);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].requests), 2);
  // pending goes up with the first request, down with its response and up again with the second,
  // which is still unanswered.
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), 1) << "the first was answered";
  EXPECT_EQ(seenHttpResponseHdr(server), 0) << "a read after the response clears it";
  EXPECT_EQ(seenWriteOnce(server), 0);
}

TEST_F(RequestCaptureTest, SslConnectionsCountOnlyGlobalBytes) {
  int client = -1;
  int server = connect(1, &client);
  WorkingResult& r = resultOf(server);
  // The update marks are zeroed after the accept, so that anything found in them later comes from
  // the reads alone.
  countSet(r.globalUpdated, 0);
  countSet(r.siteUpdated, 0);
  countSet(r.categoryUpdated, 0);
  for (int i = 0; i < 3; ++i) deliver(client, server, std::string(100, 'G'));
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), 300);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0);
  // The 300 bytes are in the global counter, yet reads on an SSL connection raise none of the
  // three marks.
  EXPECT_EQ(countRead(r.globalUpdated) + countRead(r.siteUpdated) + countRead(r.categoryUpdated),
            0);
  // Even readable plain text on the SSL port is never scanned.
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 0);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0);
}

TEST_F(RequestCaptureTest, UnmeasuredAndClosedDescriptorsAreNotCounted) {
  int client = -1;
  int server = connect(-1, &client);  // accepted through a socket in neither list
  ASSERT_GT(server, 0);
  EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured);
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  EXPECT_EQ(countRead(testing::HookTest::resultOf(server).globalCounters.requests), 0);
}

TEST_F(RequestCaptureTest, EndOfStreamAndErrorsCountNothing) {
  int client = -1;
  int server = connect(2, &client);
  char buffer[16];
  // Shutting down the client's sending side makes the server's next read return 0, the end of the
  // stream.
  shutdown(client, SHUT_WR);
  EXPECT_EQ(read(server, buffer, sizeof buffer), 0);
  // errno is cleared so that the EBADF checked below can only come from the calls that follow. A
  // zero-length read with a null buffer and a negative descriptor must both get through the hooks
  // unharmed.
  errno = 0;
  EXPECT_EQ(read(server, nullptr, 0), 0);
  EXPECT_EQ(recv(-5, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EBADF) << "the real call's errno";
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 0);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), 0);
}

// Wraps a read call behind one signature of descriptor, buffer and capacity, so a single loop body
// can check them all.
struct ReadCallCase {
  const char* name;
  std::function<ssize_t(int, char*, size_t)> call;
};

TEST_F(RequestCaptureTest, EveryReadEntryPointCountsLikeRead) {
  std::vector<ReadCallCase> calls = {
      {"recv", [](int d, char* b, size_t n) { return recv(d, b, n, 0); }},
      {"recvfrom", [](int d, char* b, size_t n) { return recvfrom(d, b, n, 0, nullptr, nullptr); }},
      {"recvfrom with address",
       [](int d, char* b, size_t n) {
         sockaddr_storage from{};
         socklen_t length = sizeof from;
         return recvfrom(d, b, n, 0, reinterpret_cast<sockaddr*>(&from), &length);
       }},
      {"__read_chk", [](int d, char* b, size_t n) { return __read_chk(d, b, n, n); }},
      {"__recv_chk", [](int d, char* b, size_t n) { return __recv_chk(d, b, n, n, 0); }},
      {"readv",
       [](int d, char* b, size_t n) {
         // The first part already has room for the whole request, so the spare part stays empty
         // and the result is still the request's size.
         char spare[16];
         iovec parts[2] = {{b, n}, {spare, sizeof spare}};
         return readv(d, parts, 2);
       }},
  };
  std::string request = "GET /a.gif HTTP/1.1\r\nHost: alpha\r\n\r\n";
  for (const ReadCallCase& c : calls) {
    SCOPED_TRACE(c.name);
    int client = -1;
    int server = connect(2, &client);
    // Sent directly rather than through deliver, so that the call under test is the one that takes
    // the bytes off the socket.
    ASSERT_EQ(send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    std::string buffer(request.size(), '\0');
    ASSERT_EQ(c.call(server, buffer.data(), buffer.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(buffer, request) << "the data reaches the server unchanged";
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.requests), 1);
    EXPECT_EQ(countRead(r.globalCounters.bytesReceived), static_cast<int32_t>(request.size()));
    EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
    EXPECT_EQ(countRead(r.categoryCounters[0][1].requests), 1) << "*.gif";
    // The descriptors of this case stay open until TearDown, so the next connection gets other
    // numbers, but its counters must start from zero again.
    reinitializeAll();
  }
}

TEST_F(RequestCaptureTest, PeekCountsNothingAndTheFollowingReadCountsOnce) {
  int client = -1;
  int server = connect(2, &client);
  std::string request = "GET /a.gif HTTP/1.1\r\nHost: alpha\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char first = 0;
  // MSG_PEEK leaves the byte queued, so the later recv returns all 36 bytes. Counting the peek as
  // well would give 37.
  ASSERT_EQ(recv(server, &first, 1, MSG_PEEK), 1);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), 0) << "the peeked byte is read again";
  EXPECT_EQ(countRead(r.globalCounters.requests), 0);
  std::string buffer(request.size(), '\0');
  ASSERT_EQ(recv(server, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), static_cast<int32_t>(request.size()));
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
}

TEST_F(RequestCaptureTest, ReadvScansEveryBufferItFilled) {
  int client = -1;
  int server = connect(2, &client);
  std::string request = "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n";
  send(client, request.data(), request.size(), 0);
  char buffer[128];
  // The first 18 bytes are the 17-byte request line and the "H" of "Host", so the header name
  // itself is split between the buffers. The site is found only if the scan carries on from one
  // buffer into the next.
  iovec parts[2] = {{buffer, 18}, {buffer + 18, sizeof buffer - 18}};  // Host in the second
  ASSERT_EQ(readv(server, parts, 2), static_cast<ssize_t>(request.size()));
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), static_cast<int32_t>(request.size()));
  EXPECT_EQ(requestOf(server).siteIndex, 0);
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), static_cast<int32_t>(request.size()));
}

TEST_F(RequestCaptureTest, ReadvWithAnEmptyFirstBufferScansTheNext) {
  int client = -1;
  int server = connect(2, &client);
  std::string request = "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n";
  send(client, request.data(), request.size(), 0);
  char buffer[128];
  // The first part has length 0, so readv puts the whole request into the second. A scan that
  // looked only at the first part would see no request here, although the call returned 32 bytes.
  iovec parts[2] = {{buffer, 0}, {buffer, sizeof buffer}};
  ASSERT_EQ(readv(server, parts, 2), static_cast<ssize_t>(request.size()));
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.requests), 1);
  EXPECT_EQ(countRead(r.globalCounters.bytesReceived), static_cast<int32_t>(request.size()));
  EXPECT_EQ(countRead(r.siteCounters[0].requests), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesReceived), static_cast<int32_t>(request.size()));
  EXPECT_EQ(requestOf(server).siteIndex, 0);
}

}  // namespace
}  // namespace vostrel
