// real_calls_test.cc -- the real-function table: resolution, refusal of the shim's own
// functions, the hook's failure (-1, ENOSYS, the log line), and recovery.
#include "shim/real_calls.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

// Finds the name in the global scope first: in this program that is the hook itself.
void* lookupFindingTheHook(const char* name) { return dlsym(RTLD_DEFAULT, name); }
void* lookupFindingNothing(const char*) { return nullptr; }

class RealCallsTest : public testing::HookTest {};

TEST_F(RealCallsTest, ResolvesToTheNextDefinitionNotToTheHook) {
  // The hooks live in this program; the real functions in the next object (libc, or a
  // sanitizer runtime that forwards to it).
  Dl_info own{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&lookupFindingNothing), &own), 0);
  for (void* function :
       {reinterpret_cast<void*>(real_read()), reinterpret_cast<void*>(real_write()),
        reinterpret_cast<void*>(real_accept4()), reinterpret_cast<void*>(real_sendfile64()),
        reinterpret_cast<void*>(real_dup3()), reinterpret_cast<void*>(real_closefrom())}) {
    Dl_info found{};
    ASSERT_NE(function, nullptr);
    ASSERT_NE(dladdr(function, &found), 0);
    EXPECT_NE(found.dli_fbase, own.dli_fbase) << found.dli_fname;
  }
  EXPECT_NE(reinterpret_cast<void*>(real_read()), dlsym(RTLD_DEFAULT, "read"));
}

// Every entry as its constructor left it, in a process that has made no call through most of
// the hooks yet (ctest runs each test alone): the untracked path finds the real function, not
// the resolving stand-in, and both views agree.
TEST(RealCallsAtStart, TheConstructorResolvedEveryCall) {
  struct Entry {
    const char* name;
    void* entry;
  };
  const std::vector<Entry> entries = {
#define VOSTREL_ENTRY_OF(name, result, params, message) \
  {#name, reinterpret_cast<void*>(realEntry_##name())},
      VOSTREL_REAL_CALLS(VOSTREL_ENTRY_OF)
#undef VOSTREL_ENTRY_OF
  };
  for (const Entry& e : entries) {
    void* next = dlsym(RTLD_NEXT, e.name);
    if (next == nullptr) continue;  // not in this C library: left to the lazy path
    EXPECT_EQ(e.entry, next) << e.name;
  }
  EXPECT_EQ(reinterpret_cast<void*>(realEntry_read()), reinterpret_cast<void*>(real_read()));
  EXPECT_EQ(reinterpret_cast<void*>(realEntry_sendfile64()),
            reinterpret_cast<void*>(real_sendfile64()));
}

// A forgotten entry is what every entry is before the constructor has run: the hook's untracked
// path then goes through the stand-in, which resolves, calls, and publishes the real function.
TEST_F(RealCallsTest, AnUnresolvedEntryResolvesAtItsFirstUntrackedCall) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct Case {
    RealCall which;
    const char* name;
    std::function<void*()> entry;
    std::function<long()> call;
    long expected;
  };
  char byte = 0;
  std::vector<Case> cases = {
      {RealCall::k_write, "write", [] { return reinterpret_cast<void*>(realEntry_write()); },
       [&] { return static_cast<long>(write(pair[1], "ab", 2)); }, 2},
      {RealCall::k_read, "read", [] { return reinterpret_cast<void*>(realEntry_read()); },
       [&] { return static_cast<long>(read(pair[0], &byte, 1)); }, 1},
      {RealCall::k_recv, "recv", [] { return reinterpret_cast<void*>(realEntry_recv()); },
       [&] { return static_cast<long>(recv(pair[0], &byte, 1, 0)); }, 1},
      {RealCall::k_read, "read", [] { return reinterpret_cast<void*>(realEntry_read()); },
       [&] { return static_cast<long>(read(-1, &byte, 1)); }, -1},
  };
  for (const Case& c : cases) {
    void* next = dlsym(RTLD_NEXT, c.name);
    ASSERT_NE(next, nullptr);
    setSymbolLookupForTests(c.which, nullptr);
    EXPECT_NE(c.entry(), next) << c.name << ": forgotten";
    errno = EINTR;
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(errno, c.expected < 0 ? EBADF : EINTR) << c.name;
    EXPECT_EQ(c.entry(), next) << c.name << ": published by the first call";
  }
  EXPECT_EQ(byte, 'b');
  close(pair[0]);
  close(pair[1]);
}

struct FailingCall {
  RealCall which;
  const char* message;  // null: nothing logged
  std::function<long()> call;
};

TEST_F(RealCallsTest, AMissingRealFunctionFailsTheCallAndLogs) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char byte = 'x';
  std::vector<FailingCall> cases = {
      {RealCall::k_read, "READ  system call  FAILED ... oops !!",
       [&] { return static_cast<long>(read(pair[0], &byte, 1)); }},
      {RealCall::k_send, "SEND  system call  FAILED ... oops !!",
       [&] { return static_cast<long>(send(pair[0], &byte, 1, 0)); }},
      {RealCall::k_listen, "LISTEN  system call  FAILED ... oops !!",
       [&] { return static_cast<long>(listen(pair[0], 1)); }},
      {RealCall::k_recv, nullptr, [&] { return static_cast<long>(recv(pair[0], &byte, 1, 0)); }},
      {RealCall::k_dup2, nullptr, [&] { return static_cast<long>(dup2(pair[1], pair[0])); }},
      {RealCall::k_close_range, nullptr,
       [&] { return static_cast<long>(close_range(pair[0], pair[1], 0)); }},
  };
  for (SymbolLookup lookup : {&lookupFindingTheHook, &lookupFindingNothing}) {
    for (const FailingCall& c : cases) {
      size_t logBefore = testing::adapterLogText().size();
      setSymbolLookupForTests(c.which, lookup);
      errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(errno, ENOSYS);
      setSymbolLookupForTests(c.which, nullptr);  // the log is read back through read()
      std::string added = testing::adapterLogText().substr(logBefore);
      if (c.message != nullptr) {
        EXPECT_NE(added.find(c.message), std::string::npos) << added;
      } else {
        EXPECT_EQ(added, "");
      }
    }
  }
  // Nothing was sent while the lookups failed; with the real functions back the calls work.
  EXPECT_EQ(send(pair[1], "y", 1, 0), 1);
  EXPECT_EQ(read(pair[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  close(pair[0]);
  close(pair[1]);
}

TEST_F(RealCallsTest, AFailedLookupTouchesNoState) {
  int client = -1;
  int server = acceptConnection(2, &client);
  ASSERT_GT(server, 0);
  int32_t before = countRead(resultOf(server).globalCounters.bytesReceived);
  ASSERT_EQ(send(client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  setSymbolLookupForTests(RealCall::k_read, &lookupFindingNothing);
  char buffer[64];
  EXPECT_EQ(read(server, buffer, sizeof buffer), -1);
  setSymbolLookupForTests(RealCall::k_read, nullptr);
  EXPECT_EQ(countRead(resultOf(server).globalCounters.bytesReceived), before);
  EXPECT_EQ(countRead(resultOf(server).globalCounters.requests), 0);
  EXPECT_EQ(read(server, buffer, sizeof buffer), 18);  // the bytes were left for the real read
  close(client);
  close(server);
}

}  // namespace
}  // namespace vostrel
