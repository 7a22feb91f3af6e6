// hook_fixture.cc -- in-process hook set-up shared by the shim's unit tests.
#include "tests/shim/hook_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/base/agent_dir.h"
#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/monitor.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "common/discovery/endpoints.h"
#include "shim/descriptor_table.h"
#include "shim/listen_sockets.h"
#include "shim/slot_index.h"
#include "tests/common/config_builder.h"

namespace vostrel::testing {
namespace {

// Puts the test process into the state the shim's hooks need and supplies loopback connections to
// drive them. SetUp prepares listen sockets, descriptor table, slots and configuration while the
// hooks are disabled and enables them as its last step; TearDown disables them before it closes
// anything. A test gets a connection from acceptConnection, pushes bytes through it with deliver,
// and reads the counters with resultOf and requestOf, which find the slot from the descriptor and
// the stored server model. The agent directory and the standard configuration are made once and
// shared by the program's tests.
constexpr rlim_t kDescriptorLimit = 4096;

int loopbackListener() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; portOf reads it back for the
  // clients.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(s, 16);  // the listen hook identifies nothing: no WEB_SERVER in this process
  return s;
}

int portOf(int s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The log directory must be set before anything logs: a temporary agent directory per program.
struct AgentDirectory {
  AgentDirectory() {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a string
    // literal.
    char pattern[] = "/tmp/vostrel-shim-test-XXXXXX";
    std::string dir = mkdtemp(pattern);
    for (const char* sub : {"/logs", "/config", "/data"}) mkdir((dir + sub).c_str(), 0700);
    setenv("VOSTREL_AGENT_DIR", dir.c_str(), 1);
    logPath = dir + "/logs/web_log";
  }
  std::string logPath;
};

AgentDirectory& agentDirectory() {
  // Made on the first call and not deleted, so logPath stays valid even for code that runs at
  // exit.
  static AgentDirectory* directory = new AgentDirectory;
  return *directory;
}

}  // namespace

// Callers share one object: a test that changes it changes it for the tests after it as well.
ConfigInfo& standardConfig() {
  static ConfigInfo* config = [] {
    auto built = emptyConfig();
    int alpha = addSite(*built, "alpha", {"www.alpha"});
    // The patterns overlap on purpose for matching: "/a/x.gif" fits all three of alpha's
    // categories.
    addCategory(*built, alpha, {"/a*"});
    addCategory(*built, alpha, {"*.gif"});
    addCategory(*built, alpha, {"/a/*"});
    int beta = addSite(*built, "beta");
    addCategory(*built, beta, {"*"});
    built->flushInterval = 1;
    built->configVersion = 1;
    return built.release();
  }();
  return *config;
}

std::string adapterLogText() {
  std::ifstream file(agentDirectory().logPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void HookTest::SetUp() {
  agentDirectory();
  signal(SIGPIPE, SIG_IGN);
  vostrelShimEnabled.store(0);
  httpListen_ = loopbackListener();
  sslListen_ = loopbackListener();
  plainListen_ = loopbackListener();
  clearListenSocketLists();
  appendListenSocket(SocketKind::kPlainHttp, httpListen_);
  appendListenSocket(SocketKind::kSsl, sslListen_);

  const ServerModel model = serverType();
  webServerType.store(model);
  ASSERT_TRUE(createDescriptorTable(kDescriptorLimit));
  ASSERT_EQ(createResultStruct(model), 1);
  reinitializeAll();
  for (int slot = 0; slot < currMaxSockets.load(); ++slot) slotInUse(slot) = 0;
  setConfigInfo(standardConfig());
  requestInterval.store(1000000);  // no flush unless a test asks for one
  currentRequestCount.store(0);
  parentPid.store(static_cast<int32_t>(getpid()));
  numStructures.store(1);
  // The hooks' own flushes are under test here, and a test's segment is detached at its end:
  // no monitor thread may copy from it meanwhile (the monitor has tests of its own).
  holdMonitorThreadForTests();
  vostrelShimEnabled.store(1);
}

// Resets what the slots hold but not slotInUse, which SetUp clears itself, so connections open
// between table rows keep their slots.
void HookTest::reinitializeAll() {
  for (int slot = 0; slot < currMaxSockets.load(); ++slot) {
    reinitializeResult(slotResult(slot), 1, kPartAll);
    reinitializeRequestInfo(slotRequest(slot));
  }
}

void HookTest::TearDown() {
  vostrelShimEnabled.store(0);
  clearListenSocketLists();
  for (int s : {httpListen_, sslListen_, plainListen_}) ::close(s);
}

// Needs no accept to succeed: the kernel completes the handshake and queues the connection in the
// listen backlog.
int HookTest::connectClient(int kind) {
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(portOf(listenerOf(kind))));
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
}

// The caller owns both descriptors and must close them. A failed accept comes back as -1.
int HookTest::acceptConnection(int kind, int* client) {
  *client = connectClient(kind);
  return accept(listenerOf(kind), nullptr, nullptr);
}

WorkingResult& HookTest::resultOf(int d) {
  return slotResult(RETURNINDEX(webServerType.load(), d));
}

RequestInfo& HookTest::requestOf(int d) {
  return slotRequest(RETURNINDEX(webServerType.load(), d));
}

// The send comes before the first read on the same thread, so bytes must fit in the socket buffers
// or the call would block.
ssize_t HookTest::deliver(int client, int server, const std::string& bytes) {
  EXPECT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::string buffer(bytes.size(), '\0');
  size_t got = 0;
  ssize_t last = 0;
  // One hook call normally takes it all on loopback; a short read is read again.
  while (got < bytes.size()) {
    last = ::read(server, buffer.data() + got, bytes.size() - got);
    // End of stream or an error stops the loop, and the caller sees a count shorter than
    // bytes.size(), not -1.
    if (last <= 0) break;
    got += static_cast<size_t>(last);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace vostrel::testing
