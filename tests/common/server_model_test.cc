// server_model_test.cc -- each server model answers the questions its process model implies,
// keeps the number the identification logs, and an unknown value answers no to all of them.
#include "common/base/server_model.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vostrel {
namespace {

struct ModelCase {
  ServerModel model;
  int32_t number;  // as logged ("Apache WebServerType = 0 ") and set by the tests' fixtures
  bool known, oneSlot, apache, pidFile, attach, listenerAccepts, locksFirst, severalWorkers,
      netscape;
};

// clang-format off
const ModelCase kCases[] = {
  //                                  nr  known  1slot  apache pidf   attach listen lock1  workers netscape
  {ServerModel::kOneSlotWorkers,     0, true,  true,  true,  true,  false, false, false, true,  false},
  {ServerModel::kThreadedListener,   1, true,  false, false, false, false, true,  true,  false, true},
  {ServerModel::kAttachingWorkers,   2, true,  false, false, false, true,  false, false, true,  true},
  {ServerModel::kThreadedWorkers,    3, true,  false, true,  true,  false, false, true,  true,  false},
  {ServerModel{-1},                 -1, false, false, false, false, false, false, false, false, false},
  {ServerModel{4},                   4, false, false, false, false, false, false, false, false, false},
};
// clang-format on

TEST(ServerModel, EachModelAnswersForItsProcessModel) {
  for (const ModelCase& c : kCases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(static_cast<int32_t>(c.model), c.number);
    EXPECT_EQ(isKnownModel(c.model), c.known);
    EXPECT_EQ(oneSlotPerProcess(c.model), c.oneSlot);
    EXPECT_EQ(isApacheFamily(c.model), c.apache);
    EXPECT_EQ(parentFromPidFile(c.model), c.pidFile);
    EXPECT_EQ(workersAttach(c.model), c.attach);
    EXPECT_EQ(listenerMayAccept(c.model), c.listenerAccepts);
    EXPECT_EQ(locksAtFirstConnection(c.model), c.locksFirst);
    EXPECT_EQ(severalWorkerProcesses(c.model), c.severalWorkers);
    EXPECT_EQ(isNetscapeFamily(c.model), c.netscape);
  }
}

}  // namespace
}  // namespace vostrel
