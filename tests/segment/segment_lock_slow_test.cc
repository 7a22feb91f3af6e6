// segment_lock_slow_test.cc -- the parent's removal while another process
// holds the host-wide lock file past the ten attempts (about ten seconds).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "common/cleanup.h"
#include "common/lock_file.h"
#include "common/process_state.h"
#include "tests/segment/segment_server.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

TEST(LockHeldTooLong, RemovalKeepsSegmentAndDescriptorButNotSemaphores) {
  TempTree tree;
  Pipe toTest;
  Pipe lockHeld;
  // Another server's removal that hangs on to the lock.
  pid_t holder = startChild([&] {
    tree.useInThisProcess();
    if (hx_lock() != 1) _exit(3);
    lockHeld.send(1);
    ::sleep(14);
    hx_unlock();
    _exit(0);
  });
  ASSERT_EQ(lockHeld.receive(), 1);
  pid_t server = startChild([&] {
    startServer(tree, 1, 1, -1, {{"*", 80}}, {});
    toTest.send(shmid.load());
    toTest.send(shmPtr.load()[0].semId);
    cleanup();  // the listening process's exit
    EXPECT_NE(shmConfig.load()->configVersion, kWithdrawnVersion);
  });
  int id = static_cast<int>(toTest.receive());
  int semId = static_cast<int>(toTest.receive());
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_TRUE(segmentExists(id));
  EXPECT_FALSE(semaphoreExists(semId));
  EXPECT_TRUE(fileExists(tree.descriptorPath(server)));
  EXPECT_TRUE(fileExists(tree.lockPath()));  // still the holder's
  EXPECT_EQ(waitChild(holder), 0);
  EXPECT_FALSE(fileExists(tree.lockPath()));
  tree.sweep();
}

}  // namespace
}  // namespace vostrel
