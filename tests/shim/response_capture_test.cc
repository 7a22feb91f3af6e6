// response_capture_test.cc -- what the write-side hooks count: bytes at every level, the status
// class of the first write of each response, pending requests, response times, sendfile, the
// one-slot flush cadence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "shim/descriptor_table.h"
#include "tests/common/ipc_fixture.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

// An address no buffer lives at (hidden from the compiler's bounds checks).
volatile uintptr_t unmappedAddress = 8;
const void* badBuffer() { return reinterpret_cast<const void*>(unmappedAddress); }

using WriteCall = std::function<ssize_t(int, const std::string&)>;

struct WriteEntry {
  const char* name;
  WriteCall call;
};

// Runs one response through three write-side calls, so the status cases below hold for each entry
// point. The lambdas return the call's own result, which lets a test compare it with the full
// response size.
std::vector<WriteEntry> writeEntries() {
  return {
      {"write", [](int d, const std::string& t) { return write(d, t.data(), t.size()); }},
      {"send", [](int d, const std::string& t) { return send(d, t.data(), t.size(), 0); }},
      {"writev",
       [](int d, const std::string& t) {
         // The head (up to the empty line) and the body in separate buffers.
         size_t end = t.find("\r\n\r\n");
         // For the "200" case the empty line is found at offset 34, so the cut falls at 38 and the
         // body "ok" goes into the second buffer. With no empty line, as in "HTT", the first
         // buffer holds the whole text and the second has length zero.
         size_t cut = end == std::string::npos ? t.size() : end + 4;
         std::string head = t.substr(0, cut);
         std::string rest = t.substr(cut);
         iovec parts[2] = {{head.data(), head.size()}, {rest.data(), rest.size()}};
         return writev(d, parts, 2);
       }},
  };
}

class ResponseCaptureTest : public testing::HookTest {
 protected:
  // A measured connection whose request for /a on alpha (site 0, category 0) has been read.
  int requested(int* client, const std::string& path = "/a") {
    // The first argument picks the kind of connection: 2 is used here for plain HTTP, while the
    // SSL tests pass 1.
    int server = acceptConnection(2, client);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: alpha\r\n\r\n";
    requestBytes_ = static_cast<int32_t>(request.size());
    // The whole request must arrive in one delivery. A shorter read would leave the head
    // unfinished, and the write under test would then have no request to answer.
    EXPECT_EQ(deliver(*client, server, request), requestBytes_);
    return server;
  }
  // Size of the last request sent by requested(), kept for the flush test, which compares it with
  // the received bytes in the shared segment.
  int32_t requestBytes_ = 0;
};

// One response text with the status class its first write must give. Class 0 differs from -1: the
// start was recognised as HTTP but carried no digits, so the request still counts as answered.
struct StatusCase {
  const char* name;
  std::string response;
  int statusClass;  // -1: not recognised
};

// The cases cover the status line and the Vo-Status header together. A Vo-Status of 503 overrides
// a 200 and moves the response to class 5, while a value of 0 leaves the 404 in force. Letter case
// in the version does not matter, and a class outside 2 to 5 is still a class.
std::vector<StatusCase> statusCases() {
  return {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", 4},
      {"302", "HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", 3},
      {"500", "HTTP/1.1 500 Oops\r\n\r\n", 5},
      {"vo-status 503 over 200", "HTTP/1.1 200 OK\r\nVo-Status: 503\r\n\r\n", 5},
      {"vo-status 0 keeps 404", "HTTP/1.1 404 X\r\nVo-Status: 0\r\n\r\n", 4},
      {"lower-case version", "http/1.1 404 nope\r\n\r\n", 4},
      {"no digits", "HTTP/1.1 OK\r\n\r\n", 0},
      {"class 6", "HTTP/1.1 600 odd\r\n\r\n", 6},
      {"not HTTP", "XTTP/1.1 500 Oops\r\n\r\n", -1},
      {"too short", "HTT", -1},
  };
}

TEST_F(ResponseCaptureTest, FirstWriteOfAResponseGivesItsStatusClass) {
  for (const WriteEntry& entry : writeEntries()) {
    for (const StatusCase& c : statusCases()) {
      SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
      int client = -1;
      int server = requested(&client);
      // Lets measurable time pass between request and response. Without it the check for a
      // response time above zero could fail on a very fast run.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const int32_t n = static_cast<int32_t>(c.response.size());
      ASSERT_EQ(entry.call(server, c.response), n);
      WorkingResult& r = resultOf(server);
      // The global and site 0 blocks must move alike because the request matched site 0. A class 6
      // response adds its bytes but touches none of the status or error counters.
      for (const CounterBlock* block : {&r.globalCounters, &r.siteCounters[0]}) {
        EXPECT_EQ(countRead(block->bytesSent), n);
        EXPECT_EQ(countRead(block->status3xx), c.statusClass == 3 ? 1 : 0);
        EXPECT_EQ(countRead(block->status4xx), c.statusClass == 4 ? 1 : 0);
        EXPECT_EQ(countRead(block->status5xx), c.statusClass == 5 ? 1 : 0);
        EXPECT_EQ(countRead(block->errors), c.statusClass == 4 || c.statusClass == 5 ? 1 : 0);
      }
      const WorkingCategoryBlock& category = r.categoryCounters[0][0];
      EXPECT_EQ(countRead(category.bytesSent), n);
      EXPECT_EQ(countRead(category.errors), c.statusClass == 4 || c.statusClass == 5 ? 1 : 0);
      // Only an unrecognised start leaves the request pending. Class 0 and class 6 settle it just
      // as a 200 does.
      EXPECT_EQ(countRead(category.pending), c.statusClass == -1 ? 1 : 0);
      // Classes 0, 2 and 3 add to the response time. Classes 4, 5 and 6 end the request without
      // adding any, and so does not count -1, where no answer was recognised.
      bool timed = c.statusClass >= 0 && c.statusClass <= 3;
      if (timed) {
        EXPECT_GT(timeRead(category.responseTime), 0.0);
      } else {
        EXPECT_EQ(timeRead(category.responseTime), 0.0);
      }
      EXPECT_EQ(countRead(r.categoryCounters[0][1].bytesSent), 0) << "unmatched category";
      EXPECT_EQ(seenHttpRequestHdr(server), 0);
      // The response flag is set even for the unrecognised cases: the first successful write uses
      // up the chance to read a status, whatever it contained.
      EXPECT_EQ(seenHttpResponseHdr(server), 1);
      EXPECT_EQ(seenWriteOnce(server), 1);
      close(server);
      close(client);
      // The checks above use exact values, so counts left by one case would break the next one.
      reinitializeAll();
    }
  }
}

// The second write holds a complete 500 status line after the end of the first head. It must add
// its 27 bytes to the first 15, giving 42, and leave the status counters alone.
TEST_F(ResponseCaptureTest, LaterWritesOnlyAddBytes) {
  int client = -1;
  int server = requested(&client);
  ASSERT_EQ(write(server, "HTTP/1.1 404 No", 15), 15);  // the status is read from here
  ASSERT_EQ(write(server, "t Found\r\n\r\nHTTP/1.1 500 X\r\n", 27), 27);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 42);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 0);
  EXPECT_EQ(countRead(r.globalCounters.errors), 1);
  close(server);
  close(client);
}

// Checks that a failed write neither counts bytes nor uses up the response start. The request flag
// is cleared all the same, yet the retry must still find the request it answers.
TEST_F(ResponseCaptureTest, AFailedFirstWriteEndsTheRequestAndCountsNothing) {
  int client = -1;
  int server = requested(&client);
  errno = 0;
  EXPECT_EQ(write(server, badBuffer(), 16), -1);
  EXPECT_EQ(errno, EFAULT) << "the real call's errno reaches the caller";
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(seenHttpRequestHdr(server), 0);
  EXPECT_EQ(seenHttpResponseHdr(server), 0);
  EXPECT_EQ(seenWriteOnce(server), 0);
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 0);
  // The next successful write is the response's start.
  ASSERT_EQ(write(server, "HTTP/1.1 503 X\r\n\r\n", 18), 18);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 1);
  // The successful 503 settles the pending request even though the failed write had already
  // cleared the request flag.
  EXPECT_EQ(countRead(r.categoryCounters[0][0].pending), 0);
  close(server);
  close(client);
}

// The host matches no configured site, so the 404 has no site or category to be charged to. Site 0
// is checked because a missing site index treated as zero would show up there.
TEST_F(ResponseCaptureTest, UnmatchedRequestsMoveOnlyGlobalCounters) {
  int client = -1;
  int server = acceptConnection(2, &client);
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: nowhere\r\n\r\n");
  ASSERT_EQ(write(server, "HTTP/1.1 404 X\r\n\r\n", 18), 18);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1);
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 18);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].status4xx), 0);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].errors), 0);
  close(server);
  close(client);
}

TEST_F(ResponseCaptureTest, WriteHeadThenSendfileBody) {
  int client = -1;
  int server = requested(&client, "/a/x.gif");  // categories 0, 1 and 2
  char path[] = "/tmp/vostrel-sendfile-XXXXXX";
  int file = mkstemp(path);
  // The name goes at once and the open descriptor keeps the file alive, so nothing stays in /tmp
  // even if an assertion ends the test early.
  unlink(path);
  std::string content(5000, 'z');
  ASSERT_EQ(write(file, content.data(), content.size()), 5000);
  ASSERT_EQ(write(server, "HTTP/1.1 200 OK\r\n\r\n", 19), 19);
  // After the write above, the file's own position is at its end. Passing an explicit offset makes
  // sendfile read from the start instead.
  off_t offset = 0;
  ASSERT_EQ(sendfile(server, file, &offset, 3000), 3000);
  off64_t offset64 = 3000;
  ASSERT_EQ(sendfile64(server, file, &offset64, 2000), 2000);
  WorkingResult& r = resultOf(server);
  // The total is 19 bytes of head, 3000 from sendfile and 2000 from sendfile64. The same sum must
  // appear at the site and in the three matched categories, so body bytes follow the request that
  // the head answered.
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 5019);
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent), 5019);
  for (int k : {0, 1, 2}) EXPECT_EQ(countRead(r.categoryCounters[0][k].bytesSent), 5019) << k;
  EXPECT_EQ(countRead(r.globalCounters.status4xx) + countRead(r.globalCounters.status5xx), 0);
  close(file);
  close(server);
  close(client);
}

// The file content looks like a 500 status line, but sendfile bytes are counted without being
// read. The response therefore stays unstarted, and the later write supplies the status.
TEST_F(ResponseCaptureTest, SendfileNeverStartsAResponse) {
  int client = -1;
  int server = requested(&client);
  char path[] = "/tmp/vostrel-sendfile-XXXXXX";
  int file = mkstemp(path);
  unlink(path);
  ASSERT_EQ(write(file, "HTTP/1.1 500 from a file\r\n\r\n", 28), 28);
  off_t offset = 0;
  ASSERT_EQ(sendfile(server, file, &offset, 28), 28);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 28);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 0);
  EXPECT_EQ(seenHttpResponseHdr(server), 0);
  ASSERT_EQ(write(server, "HTTP/1.1 404 X\r\n\r\n", 18), 18);
  EXPECT_EQ(countRead(r.globalCounters.status4xx), 1) << "the first write is the start";
  close(file);
  close(server);
  close(client);
}

TEST_F(ResponseCaptureTest, SslResponsesCountGlobalBytesOnly) {
  int client = -1;
  int server = acceptConnection(1, &client);
  // A slot that served a plain request before keeps its site: SSL bytes must not go there.
  requestOf(server).siteIndex = 0;
  // Together with the site index set above, this makes the slot look like one with a matched
  // category. Bytes charged from these leftovers would then show in the site and category checks
  // below.
  requestOf(server).numCategories = 1;
  ASSERT_EQ(write(server, "HTTP/1.1 500 X\r\n\r\n", 18), 18);
  WorkingResult& r = resultOf(server);
  EXPECT_EQ(countRead(r.globalCounters.bytesSent), 18);
  EXPECT_EQ(countRead(r.globalCounters.status5xx), 0) << "SSL responses are not read";
  EXPECT_EQ(countRead(r.siteCounters[0].bytesSent), 0);
  EXPECT_EQ(countRead(r.categoryCounters[0][0].bytesSent), 0);
  close(server);
  close(client);
}

// Two connections share the single slot here. Plain writes advance the flush counter and SSL
// writes do not, but the flush carries the bytes of both.
TEST_F(ResponseCaptureTest, OneSlotProcessesFlushEveryRequestIntervalPlainWrites) {
  testing::TestSegment segment(1);
  requestInterval.store(3);
  int sslClient = -1;
  int ssl = acceptConnection(1, &sslClient);
  int client = -1;
  int server = requested(&client);
  ASSERT_EQ(write(ssl, "x", 1), 1);
  EXPECT_EQ(currentRequestCount.load(), 0) << "SSL writes do not count";
  ASSERT_EQ(write(server, "HTTP/1.1 200 OK\r\n\r\n", 19), 19);
  ASSERT_EQ(write(server, "ab", 2), 2);
  EXPECT_EQ(currentRequestCount.load(), 2);
  // Two of the three writes in the interval have happened, so the segment must still be untouched.
  EXPECT_EQ(segment.bucket(0)->globalCounters.requests, 0);
  // The third plain write reaches the interval of 3: the counter goes back to zero and the slot's
  // counts are added to the segment.
  ASSERT_EQ(write(server, "cd", 2), 2);
  EXPECT_EQ(currentRequestCount.load(), 0);
  EXPECT_EQ(segment.bucket(0)->globalCounters.requests, 1);
  // The leading 1 is the SSL byte. It did not advance the counter, yet it was waiting in the same
  // slot and leaves with this flush, 24 bytes in all.
  EXPECT_EQ(segment.bucket(0)->globalCounters.bytesSent, 1 + 19 + 2 + 2);
  EXPECT_EQ(segment.bucket(0)->globalCounters.bytesReceived, requestBytes_);
  for (int fd : {ssl, sslClient, server, client}) close(fd);
}

}  // namespace
}  // namespace vostrel
