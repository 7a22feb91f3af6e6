// hook_fixture.h -- in-process set-up for the shim's hooks: this test program defines read,
// write, accept, close, ... itself (it links the shim's objects), so its own calls on loopback
// sockets go through the hooks. The fixture gives the process the state start-up would give it
// (descriptor table, slots, measurement on, a configuration copy) without a segment, and a
// loopback listen socket recorded as a measured HTTP or SSL listen socket.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/base/server_model.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel::testing {

// Site 0 "alpha" (alias "www.alpha"), categories 0 "/a*", 1 "*.gif", 2 "/a/*"; site 1 "beta"
// with category 0 "*".
ConfigInfo& standardConfig();

// The adapter log of this test program (VOSTREL_AGENT_DIR is a temporary directory).
std::string adapterLogText();

class HookTest : public ::testing::Test {
 protected:
  // Server model for this fixture's process state.
  virtual ServerModel serverType() const { return ServerModel::kOneSlotWorkers; }
  void SetUp() override;
  void TearDown() override;

  // Accepts one loopback connection through the accept hook on a measured listen socket of
  // `kind` (1 SSL, 2 HTTP) or on an unlisted one (-1). Answers the accepted descriptor (the
  // server side); *client gets the client side.
  int acceptConnection(int kind, int* client);

  // A client socket connected to the listen socket of `kind` (as above), not yet accepted.
  int connectClient(int kind);
  int listenerOf(int kind) const {
    return kind == 1 ? sslListen_ : kind == 2 ? httpListen_ : plainListen_;
  }

  // The working record and request state of the descriptor's slot.
  WorkingResult& resultOf(int d);
  RequestInfo& requestOf(int d);

  // Every slot's counters and request state back to the start (between table rows).
  void reinitializeAll();

  // Sends `bytes` from the client and reads them on the server side with one read hook call.
  ssize_t deliver(int client, int server, const std::string& bytes);

  int httpListen_ = -1;
  int sslListen_ = -1;
  int plainListen_ = -1;
};

}  // namespace vostrel::testing
