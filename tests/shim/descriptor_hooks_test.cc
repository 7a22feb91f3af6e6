// descriptor_hooks_test.cc -- the calls that end descriptors besides close (dup2, dup3,
// close_range, closefrom): the end-of-connection accounting for every measured connection they
// end, nothing counted for what the number serves afterwards, listen sockets leaving their lists,
// and results and errno as the real calls leave them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/listen_sockets.h"
#include "shim/real_calls.h"
#include "shim/slot_index.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

const std::string kRequest = "GET /a/b.gif HTTP/1.1\r\nHost: alpha\r\n\r\n";  // categories 0..2
const std::string kServiceUnavailable = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";

int devNull() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

// A regular file of its own for a number to be reused by.
int scratchFile() {
  char pattern[] = "/tmp/vostrel-descriptor-XXXXXX";
  int file = mkostemp(pattern, O_CLOEXEC);
  unlink(pattern);
  return file;
}

int portOf(int s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int loopbackListener() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(s, 16);
  return s;
}

int connectTo(int listener) {
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(portOf(listener)));
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
}

// The descriptor the adapter log writes through, found by its path; -1 when none.
int logDescriptor() {
  DIR* fds = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::string(target).ends_with("/logs/web_log")) found = std::atoi(entry->d_name);
  }
  closedir(fds);
  return found;
}

off_t sizeOf(int fd) {
  struct stat status {};
  fstat(fd, &status);
  return status.st_size;
}

SocketKind kindOf(int s) { return listenSocketKind(s, listenSocketStamp(s)); }

// The client's side sees the server's side gone: end of stream within two seconds.
bool peerClosed(int client) {
  pollfd wait{client, POLLIN, 0};
  if (poll(&wait, 1, 2000) != 1) return false;
  char byte;
  return recv(client, &byte, 1, MSG_DONTWAIT) == 0;
}

class DescriptorHooksTest : public testing::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    // The log's descriptor is opened now, below every number a test ends with a range.
    printErrorMsg("descriptor hooks test");
    ASSERT_GE(logDescriptor(), 0);
  }

  // A measured connection whose request was read and not answered.
  int pendingConnection(int* client) {
    int server = acceptConnection(2, client);
    EXPECT_GT(server, 0);
    deliver(*client, server, kRequest);
    EXPECT_EQ(countRead(resultOf(server).globalCounters.requests), 1);
    EXPECT_EQ(countRead(resultOf(server).categoryCounters[0][1].pending), 1);
    return server;
  }

  // What close of a connection with an unanswered request leaves in slot 0.
  void expectEndedAsAbort(const char* how) {
    WorkingResult& r = slotResult(0);
    EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0) << how;
    EXPECT_EQ(countRead(r.siteCounters[0].activeConnections), 0) << how;
    EXPECT_EQ(countRead(r.globalCounters.aborted), 1) << how;
    EXPECT_EQ(countRead(r.siteCounters[0].aborted), 1) << how;
    for (int k : {0, 1, 2}) {
      EXPECT_EQ(countRead(r.categoryCounters[0][k].aborted), 1) << how << " category " << k;
      EXPECT_EQ(countRead(r.categoryCounters[0][k].pending), 0) << how << " category " << k;
    }
  }

  // Nothing beyond the request and its end: no bytes sent, no status.
  void expectNothingSent(const char* how) {
    WorkingResult& r = slotResult(0);
    EXPECT_EQ(countRead(r.globalCounters.bytesSent), 0) << how;
    EXPECT_EQ(countRead(r.globalCounters.status4xx), 0) << how;
    EXPECT_EQ(countRead(r.globalCounters.status5xx), 0) << how;
    EXPECT_EQ(countRead(r.globalCounters.errors), 0) << how;
    EXPECT_EQ(countRead(r.siteCounters[0].status5xx), 0) << how;
    EXPECT_EQ(countRead(r.globalCounters.requests), 1) << how;
  }
};

// Each way to end a measured connection; `replaces` says whether the number already serves the
// replacement afterwards (dup2, dup3) or is free (a range close).
struct EndCase {
  const char* name;
  bool replaces;
  std::function<int(int d, int replacement)> end;
};

std::vector<EndCase> endCases() {
  return {
      {"dup2", true, [](int d, int with) { return dup2(with, d); }},
      {"dup3", true, [](int d, int with) { return dup3(with, d, O_CLOEXEC); }},
      {"close_range(d, d)", false, [](int d, int) { return close_range(d, d, 0); }},
      {"close_range(d, UINT_MAX)", false, [](int d, int) { return close_range(d, UINT_MAX, 0); }},
      // One thread: unsharing the table changes nothing, the descriptor closes.
      {"close_range(d, d) with CLOSE_RANGE_UNSHARE", false,
       [](int d, int) { return close_range(d, d, CLOSE_RANGE_UNSHARE); }},
      {"closefrom(d)", false,
       [](int d, int) {
         closefrom(d);
         return 0;
       }},
  };
}

TEST_F(DescriptorHooksTest, EndingAMeasuredConnectionRunsTheCloseAccounting) {
  for (const EndCase& c : endCases()) {
    int client = -1;
    int server = pendingConnection(&client);
    int replacement = c.replaces ? devNull() : -1;
    errno = 0;
    EXPECT_EQ(c.end(server, replacement), c.replaces ? server : 0) << c.name;
    EXPECT_EQ(errno, 0) << c.name;
    expectEndedAsAbort(c.name);
    EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured) << c.name;
    EXPECT_EQ(socketClosed(server), 1) << c.name;
    EXPECT_TRUE(peerClosed(client)) << c.name << ": the real call ran";

    // The number now serves a file: a response-like line written to it counts nothing.
    int file = c.replaces ? server : scratchFile();
    ASSERT_EQ(file, server) << c.name << ": the lowest free number";
    const std::string& line = c.replaces ? kServiceUnavailable : kNotFound;
    ASSERT_EQ(write(file, line.data(), line.size()), static_cast<ssize_t>(line.size())) << c.name;
    expectNothingSent(c.name);
    ASSERT_EQ(close(file), 0);
    expectEndedAsAbort(c.name);  // its close counts nothing more
    if (replacement >= 0) close(replacement);
    close(client);
    reinitializeAll();
  }
}

TEST_F(DescriptorHooksTest, CallsThatEndNothingLeaveTheConnectionMeasured) {
  struct Case {
    const char* name;
    std::function<int(int d)> call;
    int result;  // -2: d itself
    int error;
  };
  const std::vector<Case> cases = {
      {"close_range with CLOSE_RANGE_CLOEXEC",
       [](int d) { return close_range(d, d, CLOSE_RANGE_CLOEXEC); }, 0, 0},
      {"close_range with an unknown flag", [](int d) { return close_range(d, d, 1 << 20); }, -1,
       EINVAL},
      {"close_range with first > last", [](int d) { return close_range(d + 1, d, 0); }, -1, EINVAL},
      {"close_range of the numbers above", [](int d) { return close_range(d + 1, UINT_MAX, 0); }, 0,
       0},
      {"closefrom above",
       [](int d) {
         closefrom(d + 1);
         return 0;
       },
       0, 0},
      {"dup2 onto itself", [](int d) { return dup2(d, d); }, -2, 0},
      {"dup2 from a closed number", [](int d) { return dup2(3999, d); }, -1, EBADF},
      {"dup3 onto itself", [](int d) { return dup3(d, d, 0); }, -1, EINVAL},
      {"dup3 with a bad flag", [](int d) { return dup3(0, d, 0x1234); }, -1, EINVAL},
  };
  for (const Case& c : cases) {
    int client = -1;
    int server = pendingConnection(&client);
    errno = 0;
    EXPECT_EQ(c.call(server), c.result == -2 ? server : c.result) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(typeOfSocket(server), SocketKind::kPlainHttp) << c.name;
    EXPECT_EQ(countRead(slotResult(0).globalCounters.activeConnections), 1) << c.name;
    EXPECT_EQ(countRead(slotResult(0).globalCounters.aborted), 0) << c.name;
    // Still counted: the answer, then the close.
    ASSERT_EQ(write(server, kNotFound.data(), kNotFound.size()),
              static_cast<ssize_t>(kNotFound.size()));
    EXPECT_EQ(countRead(slotResult(0).globalCounters.status4xx), 1) << c.name;
    close(server);
    EXPECT_EQ(countRead(slotResult(0).globalCounters.activeConnections), 0) << c.name;
    EXPECT_EQ(countRead(slotResult(0).globalCounters.aborted), 0) << c.name;
    close(client);
    reinitializeAll();
  }
}

TEST_F(DescriptorHooksTest, CloseRangeWithCloexecOnlyMarksTheDescriptor) {
  int client = -1;
  int server = pendingConnection(&client);
  ASSERT_EQ(fcntl(server, F_SETFD, 0), 0);
  ASSERT_EQ(close_range(server, server, CLOSE_RANGE_CLOEXEC), 0);
  EXPECT_EQ(fcntl(server, F_GETFD), FD_CLOEXEC);
  close(server);
  close(client);
}

TEST_F(DescriptorHooksTest, ADuplicateOfAMeasuredConnectionIsNotMeasured) {
  struct Case {
    const char* name;
    std::function<int(int d)> duplicate;
  };
  for (const Case& c :
       {Case{"dup", [](int d) { return dup(d); }},
        Case{"F_DUPFD", [](int d) { return fcntl(d, F_DUPFD, 100); }},
        Case{"F_DUPFD_CLOEXEC", [](int d) { return fcntl(d, F_DUPFD_CLOEXEC, 200); }},
        Case{"dup2 onto a free number", [](int d) { return dup2(d, 300); }}}) {
    int client = -1;
    int server = pendingConnection(&client);
    int copy = c.duplicate(server);
    ASSERT_GT(copy, server) << c.name;
    EXPECT_EQ(typeOfSocket(copy), SocketKind::kNotMeasured) << c.name;
    ASSERT_EQ(write(copy, kNotFound.data(), kNotFound.size()),
              static_cast<ssize_t>(kNotFound.size()));
    EXPECT_EQ(countRead(slotResult(0).globalCounters.bytesSent), 0) << c.name;
    EXPECT_EQ(countRead(slotResult(0).globalCounters.status4xx), 0) << c.name;
    close(copy);
    EXPECT_EQ(countRead(slotResult(0).globalCounters.activeConnections), 1)
        << c.name << ": closing the copy leaves the connection open";
    close(server);
    EXPECT_EQ(countRead(slotResult(0).globalCounters.activeConnections), 0) << c.name;
    close(client);
    reinitializeAll();
  }
}

class ThreadedDescriptorHooksTest : public DescriptorHooksTest {
 protected:
  ServerModel serverType() const override { return ServerModel::kThreadedWorkers; }
};

TEST_F(ThreadedDescriptorHooksTest, ARangeEndsEveryMeasuredConnectionInIt) {
  struct Case {
    const char* name;
    std::function<void(int first, int last)> end;
  };
  for (const Case& c :
       {Case{"close_range", [](int first, int last) { close_range(first, last, 0); }},
        Case{"closefrom", [](int first, int) { closefrom(first); }}}) {
    int clients[4];
    int servers[4];
    for (int i = 0; i < 4; ++i) servers[i] = acceptConnection(2, &clients[i]);
    deliver(clients[0], servers[0], kRequest);
    deliver(clients[1], servers[1], kRequest);
    deliver(clients[2], servers[2], kRequest);
    ASSERT_EQ(write(servers[2], kNotFound.data(), kNotFound.size()),
              static_cast<ssize_t>(kNotFound.size()));
    int slots[4];
    for (int i = 0; i < 4; ++i) slots[i] = RETURNINDEX(ServerModel::kThreadedWorkers, servers[i]);
    // Connection 0 stays below the range; 1 to 3 end.
    c.end(servers[1], servers[3]);
    EXPECT_EQ(typeOfSocket(servers[0]), SocketKind::kPlainHttp) << c.name;
    EXPECT_EQ(slotInUse(slots[0]), 1) << c.name;
    EXPECT_EQ(countRead(slotResult(slots[0]).globalCounters.activeConnections), 1) << c.name;
    for (int i = 1; i < 4; ++i) {
      WorkingResult& r = slotResult(slots[i]);
      EXPECT_EQ(fdFor(servers[i]), -1) << c.name << " " << i;
      EXPECT_EQ(slotInUse(slots[i]), 0) << c.name << " " << i;
      EXPECT_EQ(countRead(r.globalCounters.activeConnections), 0) << c.name << " " << i;
      // 1 was read and not answered; 2 was answered; 3 never read anything, so owed nothing.
      EXPECT_EQ(countRead(r.globalCounters.aborted), i == 1 ? 1 : 0) << c.name << " " << i;
    }
    EXPECT_EQ(countRead(slotResult(slots[2]).siteCounters[0].activeConnections), 0) << c.name;
    close(servers[0]);
    for (int fd : clients) close(fd);
    reinitializeAll();
  }
}

// In a threaded server CLOSE_RANGE_UNSHARE closes only in the caller's private copy of the
// table: the other threads keep the connections, so nothing ends.
TEST_F(ThreadedDescriptorHooksTest, AnUnsharedRangeEndsNothing) {
  int client = -1;
  int server = pendingConnection(&client);
  int slot = RETURNINDEX(ServerModel::kThreadedWorkers, server);
  int other = -1;
  std::thread worker([&] { other = close_range(server, server, CLOSE_RANGE_UNSHARE); });
  worker.join();
  EXPECT_EQ(other, 0);
  EXPECT_NE(fcntl(server, F_GETFD), -1) << "still open for this thread";
  EXPECT_EQ(typeOfSocket(server), SocketKind::kPlainHttp);
  EXPECT_EQ(slotInUse(slot), 1);
  EXPECT_EQ(countRead(slotResult(slot).globalCounters.activeConnections), 1);
  close(server);
  EXPECT_EQ(countRead(slotResult(slot).globalCounters.aborted), 1);
  close(client);
}

// --- listen sockets ---------------------------------------------------------------------------

struct ListenEndCase {
  const char* name;
  bool numberFreed;
  std::function<int(int s)> end;
};

std::vector<ListenEndCase> listenEndCases() {
  return {
      {"close", true, [](int s) { return close(s); }},
      {"dup2", false,
       [](int s) {
         int with = devNull();
         int result = dup2(with, s);
         close(with);
         return result == s ? 0 : -1;
       }},
      {"dup3", false,
       [](int s) {
         int with = devNull();
         int result = dup3(with, s, O_CLOEXEC);
         close(with);
         return result == s ? 0 : -1;
       }},
      {"close_range", true, [](int s) { return close_range(s, s, 0); }},
      {"closefrom", true,
       [](int s) {
         closefrom(s);
         return 0;
       }},
  };
}

TEST_F(DescriptorHooksTest, AnEndedListenSocketLeavesItsList) {
  for (const ListenEndCase& c : listenEndCases()) {
    int recorded = loopbackListener();
    appendListenSocket(SocketKind::kPlainHttp, recorded);
    ASSERT_EQ(kindOf(recorded), SocketKind::kPlainHttp) << c.name;
    ASSERT_EQ(c.end(recorded), 0) << c.name;
    EXPECT_EQ(kindOf(recorded), SocketKind::kNotMeasured) << c.name;
    if (c.numberFreed) {
      // Another server socket on the same number, on a port that is not measured.
      int other = loopbackListener();
      ASSERT_EQ(other, recorded) << c.name;
      int client = connectTo(other);
      int server = accept(other, nullptr, nullptr);
      ASSERT_GT(server, 0) << c.name;
      EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured) << c.name;
      EXPECT_EQ(countRead(slotResult(0).globalCounters.connections), 0) << c.name;
      for (int fd : {server, client, other}) close(fd);
    } else {
      close(recorded);  // the replacement
    }
    // The fixture's own listen socket is still measured.
    int client = -1;
    int server = acceptConnection(2, &client);
    EXPECT_EQ(typeOfSocket(server), SocketKind::kPlainHttp) << c.name;
    close(server);
    close(client);
    reinitializeAll();
  }
}

TEST_F(DescriptorHooksTest, AListenSocketClosedBehindTheShimsBackLeavesWhenItsNumberListens) {
  int recorded = loopbackListener();
  appendListenSocket(SocketKind::kPlainHttp, recorded);
  ASSERT_EQ(real_close()(recorded), 0);  // no hook sees it
  // The number listens again, for an endpoint that is not measured.
  int other = loopbackListener();
  ASSERT_EQ(other, recorded);
  EXPECT_EQ(kindOf(other), SocketKind::kNotMeasured) << "the stale entry is gone";
  int client = connectTo(other);
  int server = accept(other, nullptr, nullptr);
  ASSERT_GT(server, 0);
  EXPECT_EQ(typeOfSocket(server), SocketKind::kNotMeasured);
  EXPECT_EQ(countRead(slotResult(0).globalCounters.connections), 0);
  close(server);
  close(client);

  // Recorded again (as the listen hook does for a measured endpoint), it is measured.
  appendListenSocket(SocketKind::kPlainHttp, other);
  client = connectTo(other);
  server = accept(other, nullptr, nullptr);
  EXPECT_EQ(typeOfSocket(server), SocketKind::kPlainHttp);
  EXPECT_EQ(countRead(slotResult(0).globalCounters.connections), 1);
  for (int fd : {server, client, other}) close(fd);
}

TEST_F(DescriptorHooksTest, ASocketEndedDuringAnAcceptIsNotTheOneNowListed) {
  int recorded = loopbackListener();
  appendListenSocket(SocketKind::kPlainHttp, recorded);
  const uint32_t before = listenSocketStamp(recorded);  // as accept reads it before the call
  ASSERT_NE(before, 0u);
  EXPECT_EQ(listenSocketKind(recorded, before), SocketKind::kPlainHttp);
  // Meanwhile another thread ends the socket and records a new one under the same number.
  close(recorded);
  int again = loopbackListener();
  ASSERT_EQ(again, recorded);
  appendListenSocket(SocketKind::kPlainHttp, again);
  EXPECT_EQ(listenSocketKind(again, before), SocketKind::kNotMeasured);
  EXPECT_EQ(kindOf(again), SocketKind::kPlainHttp);
  // Listening again on the same socket keeps its entry.
  const uint32_t stamp = listenSocketStamp(again);
  appendListenSocket(SocketKind::kPlainHttp, again);
  EXPECT_EQ(listenSocketKind(again, stamp), SocketKind::kPlainHttp);
  EXPECT_EQ(listenSocketStamp(-1), 0u);
  EXPECT_EQ(listenSocketKind(plainListen_, 0), SocketKind::kNotMeasured);
  close(again);
}

TEST_F(DescriptorHooksTest, EndedEntriesAreReusedAndAKindMovesWhole) {
  // Ten listen sockets fill the list; closing one makes room for the eleventh.
  std::vector<int> sockets;
  for (int i = 0; i < 9; ++i) {  // the fixture's HTTP socket is the first entry
    sockets.push_back(loopbackListener());
    appendListenSocket(SocketKind::kPlainHttp, sockets.back());
  }
  int eleventh = loopbackListener();
  appendListenSocket(SocketKind::kPlainHttp, eleventh);
  EXPECT_EQ(kindOf(eleventh), SocketKind::kNotMeasured) << "the list holds ten";
  close(sockets[4]);
  sockets[4] = -1;
  appendListenSocket(SocketKind::kPlainHttp, eleventh);
  EXPECT_EQ(kindOf(eleventh), SocketKind::kPlainHttp);
  int twelfth = loopbackListener();
  appendListenSocket(SocketKind::kPlainHttp, twelfth);
  EXPECT_EQ(kindOf(twelfth), SocketKind::kNotMeasured) << "full again";
  // Recorded as SSL, the number leaves the HTTP list, which has room again.
  appendListenSocket(SocketKind::kSsl, eleventh);
  EXPECT_EQ(kindOf(eleventh), SocketKind::kSsl);
  appendListenSocket(SocketKind::kPlainHttp, twelfth);
  EXPECT_EQ(kindOf(twelfth), SocketKind::kPlainHttp);
  close(eleventh);
  EXPECT_EQ(kindOf(eleventh), SocketKind::kNotMeasured);
  for (int s : sockets) {
    if (s >= 0) close(s);
  }
  close(twelfth);
}

// --- the shim's own log descriptor -------------------------------------------------------------

TEST_F(DescriptorHooksTest, TheLogNeverWritesIntoADescriptorTheServerEnded) {
  struct Case {
    const char* name;
    std::function<void(int log, int file)> takeOver;  // leaves `file`'s file under `log`
  };
  const std::vector<Case> cases = {
      {"dup2", [](int log, int file) { dup2(file, log); }},
      {"dup3", [](int log, int file) { dup3(file, log, O_CLOEXEC); }},
      {"close, then reused",
       [](int log, int file) {
         close(log);
         fcntl(file, F_DUPFD, log);
       }},
      {"close_range, then reused",
       [](int log, int file) {
         close_range(log, log, 0);
         fcntl(file, F_DUPFD, log);
       }},
  };
  for (const Case& c : cases) {
    printErrorMsg("before");
    int log = logDescriptor();
    ASSERT_GE(log, 0) << c.name;
    int file = scratchFile();
    c.takeOver(log, file);
    printErrorMsg(c.name);
    EXPECT_EQ(sizeOf(log), 0) << c.name << ": the server's file got a log line";
    EXPECT_NE(testing::adapterLogText().find(std::string("  ") + c.name + "\n"), std::string::npos)
        << c.name << ": the line went to the log";
    close(log);
    close(file);
  }
}

}  // namespace
}  // namespace vostrel
