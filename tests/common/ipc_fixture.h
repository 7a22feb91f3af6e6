// ipc_fixture.h -- real System V objects for tests, private (0600) and removed
// when the owner goes away, whatever the outcome of the test.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "common/base/process_state.h"
#include "common/layout/records.h"

namespace vostrel::testing {

class TestSemaphore {
 public:
  TestSemaphore() {
    id_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id_ < 0) std::abort();
    setValue(1);
  }
  ~TestSemaphore() { semctl(id_, 0, IPC_RMID); }
  TestSemaphore(const TestSemaphore&) = delete;
  TestSemaphore& operator=(const TestSemaphore&) = delete;

  int id() const { return id_; }
  int value() const { return semctl(id_, 0, GETVAL); }
  void setValue(int value) { semctl(id_, 0, SETVAL, value); }

 private:
  int id_;
};

// A segment laid out as the agent sees it, attached and installed as this
// process's segment (shmConfig, shmPtr, bucketNumber) while the object lives.
class TestSegment {
 public:
  explicit TestSegment(int buckets, int ownBucket = 0) : buckets_(buckets) {
    id_ = shmget(IPC_PRIVATE, segmentSize(buckets), IPC_CREAT | 0600);
    if (id_ < 0) std::abort();
    void* address = shmat(id_, nullptr, 0);
    // Removal is marked at once: the kernel frees it at the last detach,
    // even if the test dies.
    shmctl(id_, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) std::abort();
    base_ = static_cast<unsigned char*>(address);
    semaphores_ = new TestSemaphore[buckets];
    config()->configVersion = -1;
    config()->flushInterval = 60;
    config()->parentPid = -1;
    for (int i = 0; i < buckets; ++i) {
      bucket(i)->semId = semaphores_[i].id();
      rememberSemaphore(i, semaphores_[i].id());  // as the creating process does
    }
    shmConfig.store(config());
    shmPtr.store(bucket(0));
    bucketNumber.store(ownBucket);
    numStructures.store(buckets);
  }
  ~TestSegment() {
    forgetSemaphores();
    shmConfig.store(nullptr);
    shmPtr.store(nullptr);
    delete[] semaphores_;
    shmdt(base_);
  }
  TestSegment(const TestSegment&) = delete;
  TestSegment& operator=(const TestSegment&) = delete;

  ConfigInfo* config() { return reinterpret_cast<ConfigInfo*>(base_); }
  ResultStruct* bucket(int i) {
    return reinterpret_cast<ResultStruct*>(base_ + kConfigInfoSize) + i;
  }
  TestSemaphore& semaphore(int i) { return semaphores_[i]; }
  int buckets() const { return buckets_; }

 private:
  int buckets_;
  int id_ = -1;
  unsigned char* base_ = nullptr;
  TestSemaphore* semaphores_ = nullptr;
};

}  // namespace vostrel::testing
