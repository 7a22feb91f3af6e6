// connection_hooks_test.cc -- accept and close: which connections are measured, what a new
// connection starts with, the end-of-connection accounting, errno left as the real call left it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/slot_index.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

// An address no buffer lives at (hidden from the compiler's bounds checks).
volatile uintptr_t unmappedAddress = 8;
// Volatile, so the compiler cannot see the negative count given to writev and warn about it or
// fold it; the kernel answers EINVAL.
volatile int badCount = -1;
// Reads the volatile address at run time. The kernel answers EFAULT for it, while a hook that read
// the buffer itself before the real call failed would crash the test.
const void* badBuffer() { return reinterpret_cast<const void*>(unmappedAddress); }

class ConnectionHooksTest : public testing::HookTest {};

TEST_F(ConnectionHooksTest, AcceptMarksAndCountsMeasuredConnections) {
  struct Case {
    int listenKind;
    SocketKind kind;
  };
  for (Case c : {Case{2, SocketKind::kPlainHttp}, Case{1, SocketKind::kSsl}}) {
    int client = -1;
    int server = acceptConnection(c.listenKind, &client);
    ASSERT_GT(server, 0);
    EXPECT_EQ(typeOfSocket(server), c.kind);
    EXPECT_EQ(socketClosed(server), 0);
    EXPECT_EQ(seenHttpConnection(server), 1);
    EXPECT_EQ(seenHttpRequestHdr(server), 0);
    EXPECT_EQ(seenHttpResponseHdr(server), 0);
    EXPECT_EQ(seenWriteOnce(server), 1);  // nothing read, nothing owed
    WorkingResult& r = resultOf(server);
    EXPECT_EQ(countRead(r.globalCounters.connections), 1);
    EXPECT_EQ(countRead(r.globalCounters.activeConnections), 1);
    EXPECT_EQ(countRead(r.globalUpdated) & countRead(r.siteUpdated) & countRead(r.categoryUpdated),
              1);
    EXPECT_EQ(requestOf(server).siteIndex, -1) << "charged to no site before its first request";
    EXPECT_EQ(currentPid.load(), static_cast<int32_t>(getpid()));
    close(server);
    close(client);
    reinitializeAll();
  }
}

TEST_F(ConnectionHooksTest, AConnectionThroughAnUnlistedSocketClearsAnEarlierMark) {
  int client = -1;
  int server = acceptConnection(2, &client);
  const int number = server;
  int otherClient = connectClient(-1);
  // Leave the descriptor's old mark in place by closing behind the shim's back.
  vostrelShimEnabled.store(0);
  close(server);
  vostrelShimEnabled.store(1);
  ASSERT_EQ(typeOfSocket(number), SocketKind::kPlainHttp);
  int other = accept(listenerOf(-1), nullptr, nullptr);
  ASSERT_EQ(other, number) << "the kernel hands out the lowest free number";
  EXPECT_EQ(typeOfSocket(other), SocketKind::kNotMeasured);
  EXPECT_EQ(countRead(resultOf(other).globalCounters.connections), 1) << "only the first";
  for (int fd : {other, client, otherClient}) close(fd);
}

TEST_F(ConnectionHooksTest, MeasurementOffAcceptsWithoutMarking) {
  vostrelShimEnabled.store(0);
  int client = -1;
  int server = acceptConnection(2, &client);
  ASSERT_GT(server, 0);
  EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured);
  EXPECT_EQ(countRead(slotResult(0).globalCounters.connections), 0);
  vostrelShimEnabled.store(1);
  close(server);
  close(client);
}

TEST_F(ConnectionHooksTest, CloseAfterTheResponseCountsNoAbort) {
  int client = -1;
  int server = acceptConnection(2, &client);
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  ASSERT_EQ(write(server, "HTTP/1.1 200 OK\r\n\r\n", 19), 19);
  // The client's end of stream leaves the response's mark as it was.
  shutdown(client, SHUT_WR);
  char byte;
  ASSERT_EQ(read(server, &byte, 1), 0);
  WorkingResult& r = resultOf(server);
  ASSERT_EQ(close(server), 0);
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 0);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].aborted), 0);
  EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured);
  EXPECT_EQ(socketClosed(server), 1);
  close(client);
}

TEST_F(ConnectionHooksTest, CloseBeforeTheResponseIsAnAbortEverywhere) {
  int client = -1;
  int server = acceptConnection(2, &client);
  deliver(client, server, "GET /a/b.gif HTTP/1.1\r\nHost: alpha\r\n\r\n");  // categories 0, 1, 2
  // No response is written after the request, which is what makes the coming close an abort.
  WorkingResult& r = resultOf(server);
  countSet(r.categoryCounters[0][2].pending, 0);  // a pending level already at 0 stays there
  ASSERT_EQ(close(server), 0);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].aborted), 1);
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0);
  EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 0);
  // Category 2 was set to 0 by hand, so a decrement without a floor would show -1 here. The abort
  // is still counted for it.
  for (int k : {0, 1, 2}) {
    EXPECT_EQ(countRead(r.categoryCounters[0][k].aborted), 1) << k;
    EXPECT_EQ(countRead(r.categoryCounters[0][k].pending), 0) << k;
  }
  close(client);
}

// A connection closed before anything was read on it (a client's unused preconnect) owes no
// answer: no abort, whatever the number's previous connection left; one that was read and not
// answered is aborted.
TEST_F(ConnectionHooksTest, OnlyAConnectionWithAnUnansweredRequestIsAborted) {
  // The number's previous connection was read and never answered: its mark must not carry over.
  int client = -1;
  int server = acceptConnection(2, &client);
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  const int number = server;
  WorkingResult& r = resultOf(server);
  close(server);
  // The client's number must be freed as well: if it stayed open, the new client below could take
  // the server's old number and accept would miss it.
  close(client);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 1);
  EXPECT_EQ(countRead(r.siteCounters[0].aborted), 1);
  reinitializeAll();

  client = connectClient(2);
  int next = accept(listenerOf(2), nullptr, nullptr);
  // The rest depends on reusing the number: it brings the old unanswered mark into play and keeps
  // `r` the record to check.
  ASSERT_EQ(next, number);
  close(next);
  EXPECT_EQ(countRead(r.globalCounters.aborted), 0);
  EXPECT_EQ(countRead(r.globalCounters.connections), 1);
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0);
  // The connection never sent a request, so it was charged to no site; lowering a site's level at
  // close would leave -1.
  EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 0);
  close(client);
}

TEST_F(ConnectionHooksTest, ASecondCloseOfTheNumberCountsNothing) {
  int client = -1;
  int server = acceptConnection(2, &client);
  WorkingResult& r = resultOf(server);
  ASSERT_EQ(close(server), 0);
  // Levels after the first close; the later closes are compared with these, so any further change
  // shows.
  int32_t aborted = countRead(r.globalCounters.aborted);
  int32_t active = countRead(r.globalCounters.activeConnections);
  errno = 0;
  EXPECT_EQ(close(server), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(countRead(r.globalCounters.aborted), aborted);
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), active);
  // The number reused for a plain file is not a connection either.
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Open returns the lowest free number, so the file lands on the old connection's number. Closing
  // it must not lower the active count a second time.
  ASSERT_EQ(file, server);
  close(file);
  EXPECT_EQ(countRead(r.globalCounters.activeConnections), active);
  close(client);
}

class ThreadedConnectionHooksTest : public testing::HookTest {
 protected:
  // The tests below pass this same model to RETURNINDEX when they look up a connection's slot.
  ServerModel serverType() const override { return ServerModel::kThreadedWorkers; }
};

TEST_F(ThreadedConnectionHooksTest, CloseReleasesTheSlotAndLeavesItsCounts) {
  int client = -1;
  int server = acceptConnection(2, &client);
  // Looked up while the connection is open, because the close removes the link between descriptor
  // and slot; afterwards the counts can be reached only by slot number.
  int slot = RETURNINDEX(ServerModel::kThreadedWorkers, server);
  ASSERT_GE(slot, 0);
  deliver(client, server, "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  close(server);
  EXPECT_EQ(fdFor(server), -1);
  EXPECT_EQ(slotInUse(slot), 0);
  // A released slot keeps its totals: one request was read and, with no answer written, one abort
  // was counted at the close.
  EXPECT_EQ(countRead(slotResult(slot).globalCounters.requests), 1);
  EXPECT_EQ(countRead(slotResult(slot).globalCounters.aborted), 1);
  close(client);
}

TEST_F(ThreadedConnectionHooksTest, ConcurrentConnectionsGetTheirOwnSlots) {
  int clients[3];
  int servers[3];
  // All three stay open together, so no slot can be freed and reused between the accepts.
  for (int i = 0; i < 3; ++i) servers[i] = acceptConnection(2, &clients[i]);
  deliver(clients[1], servers[1], "GET /a HTTP/1.1\r\nHost: beta\r\n\r\n");
  deliver(clients[2], servers[2], "GET /a HTTP/1.1\r\nHost: alpha\r\n\r\n");
  // The first connection gets no request; a count here would mean it shares a slot with one of the
  // others.
  EXPECT_EQ(countRead(resultOf(servers[0]).globalCounters.requests), 0);
  EXPECT_EQ(countRead(resultOf(servers[1]).siteCounters[1].requests), 1);
  EXPECT_EQ(countRead(resultOf(servers[2]).siteCounters[0].requests), 1);
  EXPECT_NE(RETURNINDEX(ServerModel::kThreadedWorkers, servers[1]),
            RETURNINDEX(ServerModel::kThreadedWorkers, servers[2]));
  for (int i = 0; i < 3; ++i) {
    close(servers[i]);
    close(clients[i]);
  }
}

struct ErrnoCase {
  const char* name;
  // Returns long so that calls giving int and calls giving ssize_t fit one table.
  std::function<long()> call;
  int expected;
};

TEST_F(ConnectionHooksTest, EveryHookLeavesTheRealCallsErrno) {
  int client = -1;
  int server = acceptConnection(2, &client);
  // Without this the three read cases would block forever, since the client sends nothing.
  fcntl(server, F_SETFL, O_NONBLOCK);
  char buffer[8];
  iovec part{buffer, sizeof buffer};
  std::vector<ErrnoCase> cases = {
      {"read, nothing there", [&] { return long(read(server, buffer, sizeof buffer)); }, EAGAIN},
      {"recv, nothing there", [&] { return long(recv(server, buffer, 8, 0)); }, EAGAIN},
      {"readv, nothing there", [&] { return long(readv(server, &part, 1)); }, EAGAIN},
      {"write, bad buffer", [&] { return long(write(server, badBuffer(), 8)); }, EFAULT},
      {"send, bad buffer", [&] { return long(send(server, badBuffer(), 8, 0)); }, EFAULT},
      {"writev, bad count", [&] { return long(writev(server, &part, badCount)); }, EINVAL},
      {"accept, not listening", [&] { return long(accept(server, nullptr, nullptr)); }, EINVAL},
      {"accept4, bad flags", [&] { return long(accept4(httpListen_, nullptr, nullptr, 0x7ff)); },
       EINVAL},
      {"listen, bad descriptor", [&] { return long(listen(-3, 1)); }, EBADF},
      {"close, bad descriptor", [&] { return long(close(4000)); }, EBADF},
  };
  for (const ErrnoCase& c : cases) {
    // Cleared before each call so that a value from the case before cannot pass for this one; the
    // first three cases all expect EAGAIN.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.expected) << c.name;
  }
  // The failed listen(-3, 1) must also be logged, and the loop has shown that the caller still
  // sees EBADF.
  EXPECT_NE(testing::adapterLogText().find("LISTEN FAILED"), std::string::npos);
  close(server);
  close(client);
}

}  // namespace
}  // namespace vostrel
