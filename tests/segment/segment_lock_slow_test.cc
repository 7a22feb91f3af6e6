// segment_lock_slow_test.cc -- the parent's removal while another process
// (or a planted file) holds the host-wide lock file past the ten attempts
// (about ten seconds): the lock is broken and the removal still happens.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/base/process_state.h"
#include "common/segment/cleanup.h"
#include "common/segment/lock_file.h"
#include "tests/segment/segment_server.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

TEST(LockHeldTooLong, RemovalBreaksTheLockAfterTheWaitAndRemovesEverything) {
  TempTree tree;
  Pipe toTest;
  Pipe lockHeld;
  // Another server's removal that hangs on to the lock.
  pid_t holder = startChild([&] {
    tree.useInThisProcess();
    if (hx_lock() != kLockTaken) _exit(3);
    lockHeld.send(1);
    ::sleep(14);
    hx_unlock();  // no longer its own file: left alone
    _exit(0);
  });
  ASSERT_EQ(lockHeld.receive(), 1);
  pid_t server = startChild([&] {
    startServer(tree, 1, 1, -1, {{"*", 80}}, {});
    toTest.send(shmid.load());
    toTest.send(shmPtr.load()[0].semId);
    cleanup();  // the listening process's exit
  });
  int id = static_cast<int>(toTest.receive());
  int semId = static_cast<int>(toTest.receive());
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_FALSE(segmentExists(id));
  EXPECT_FALSE(semaphoreExists(semId));
  EXPECT_FALSE(fileExists(tree.descriptorPath(server)));
  EXPECT_FALSE(fileExists(tree.lockPath()));  // the server released the one it took
  // A third removal takes the lock meanwhile: the first holder's late release
  // must not delete it.
  Pipe third;
  pid_t taker = startChild([&] {
    tree.useInThisProcess();
    if (hx_lock() != kLockTaken) _exit(3);
    third.send(1);
    ::sleep(6);
    _exit(0);
  });
  ASSERT_EQ(third.receive(), 1);
  EXPECT_EQ(waitChild(holder), 0);
  EXPECT_TRUE(fileExists(tree.lockPath()));
  EXPECT_EQ(readFile(tree.lockPath()), std::to_string(taker) + "\n");
  EXPECT_EQ(waitChild(taker), 0);
  ::unlink(tree.lockPath().c_str());
  tree.sweep();
}

// A lock planted by someone in the agent's group (a FIFO here, the worst
// kind: an open for reading would wait for a writer) delays the removal by the
// wait at most and never leaves the segment behind.
TEST(LockHeldTooLong, APlantedLockNeverLeavesTheSegment) {
  TempTree tree;
  ASSERT_EQ(::mkfifo(tree.lockPath().c_str(), 0660), 0);
  Pipe toTest;
  pid_t server = startChild([&] {
    startServer(tree, 1, 1, -1, {{"*", 80}}, {});
    toTest.send(shmid.load());
    cleanup();
  });
  int id = static_cast<int>(toTest.receive());
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_FALSE(segmentExists(id));
  EXPECT_FALSE(fileExists(tree.descriptorPath(server)));
  EXPECT_FALSE(fileExists(tree.lockPath()));
  tree.sweep();
}

}  // namespace
}  // namespace vostrel
