// fake_server.cc -- segments and descriptor files made as the servers make them.
#include "tests/agent/fake_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vostrel::testing {
namespace {

// Adds `from` to `to` field by field. Nothing ties this list to the struct: a counter missing here
// would be dropped by flush() without notice.
void addBlock(CounterBlock& to, const CounterBlock& from) {
  to.connections += from.connections;
  to.requests += from.requests;
  to.bytesSent += from.bytesSent;
  to.bytesReceived += from.bytesReceived;
  to.errors += from.errors;
  to.aborted += from.aborted;
  to.activeConnections += from.activeConnections;
  to.status3xx += from.status3xx;
  to.status4xx += from.status4xx;
  to.status5xx += from.status5xx;
}

// Used as a lock: the semaphores start at 1, so -1 takes the lock, waiting if it is held, and +1
// gives it back. SEM_UNDO makes the kernel reverse the operation when the process ends, so a test
// that dies while holding the lock does not block others.
void semOp(int semId, short delta) {
  struct sembuf op {
    0, delta, SEM_UNDO
  };
  // semop is not restarted after a signal handler has run, so an interrupted wait is tried again.
  while (semop(semId, &op, 1) != 0) {
    if (errno != EINTR) throw std::runtime_error("semop failed");
  }
}

// Reads until `size` bytes are there, since a pipe may deliver them in parts. If the other end
// closes early or read fails, the result is 0 or -1 and not the partial count, so callers compare
// with the full size.
ssize_t readFully(int fd, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
    if (n <= 0) return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Makes the extension segment and its header in the child; -1 when that fails.
int makeExtension(const FakeExtension& e, int buckets, gid_t resultGroup) {
  // A size of 0 means the proper one for this many buckets; another value makes a segment too
  // small or too large on purpose.
  const std::size_t size = e.size ? e.size : extensionSize(buckets);
  int id = -1;
  // Lets a short-lived child create the segment, so its recorded creator is not the server's
  // process. The segment outlives that child, as System V segments stay until removed, and the id
  // comes back through the pipe.
  if (e.byAnotherProcess) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      int made = shmget(IPC_PRIVATE, size, IPC_CREAT | e.mode);
      _exit(write(fds[1], &made, sizeof made) == sizeof made ? 0 : 1);
    }
    if (read(fds[0], &id, sizeof id) != sizeof id) id = -1;
    close(fds[0]);
    close(fds[1]);
    waitpid(child, nullptr, 0);
  } else {
    id = shmget(IPC_PRIVATE, size, IPC_CREAT | e.mode);
  }
  if (id < 0) return -1;
  void* base = shmat(id, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) return -1;
  // A segment made too small for the header is left without one, as writing it would run past the
  // requested size.
  if (size >= sizeof(ExtensionHeader)) {
    auto* header = static_cast<ExtensionHeader*>(base);
    header->magic = e.magic;
    header->version = e.version;
    // A negative value stands for the true count; any other is written as it is, even if it
    // disagrees with the server.
    header->buckets = e.buckets >= 0 ? e.buckets : buckets;
    header->histogramBounds = e.histogramBounds;
    header->statusClasses = e.statusClasses;
  }
  shmdt(base);
  // The extension's own group wins over the server's; -1 means not set.
  const gid_t group = e.group != static_cast<gid_t>(-1) ? e.group : resultGroup;
  if (e.owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) {
    // IPC_SET writes owner, group and mode together, so the present values are read first and just
    // the wanted ones replaced.
    struct shmid_ds ds {};
    shmctl(id, IPC_STAT, &ds);
    if (e.owner != static_cast<uid_t>(-1)) ds.shm_perm.uid = e.owner;
    if (group != static_cast<gid_t>(-1)) ds.shm_perm.gid = group;
    if (shmctl(id, IPC_SET, &ds) != 0) return -1;
  }
  return id;
}

// Forks a child that plays the server: it creates the segment, the semaphores and the descriptor
// file, sends their ids back and waits for a one-byte command. The parent returns once the ids
// have arrived, so by then everything is in place. The test itself does the flushing later,
// through the same ids.
FakeServer::FakeServer(const std::string& agentDir, int buckets, const std::string& listen,
                       gid_t group, const FakeExtension* extension)
    : agentDir_(agentDir), buckets_(buckets) {
  // The ids travel in an array of 66: the segment at 0, semaphores from 1 to at most 64, the
  // extension at 65.
  if (buckets < 1 || buckets > 64) throw std::invalid_argument("buckets");
  int toChild[2], fromChild[2];
  // Close-on-exec keeps programs started by the test from inheriting the pipes; a write end held
  // open elsewhere would hide the end of file that child and parent wait for.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child must drop its own copy of the write end, or it would not see end of file when the
    // test dies.
    close(toChild[1]);
    close(fromChild[0]);
    int ids[66] = {-1};
    // The initialiser above sets just the first element to -1 and the rest to 0. Slot 65 needs -1
    // as well, which means no extension.
    ids[65] = -1;
    int shmid = shmget(IPC_PRIVATE, segmentSize(buckets), IPC_CREAT | 0660);
    void* base = shmid >= 0 ? shmat(shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
    // Each failing step has its own exit code, which the parent puts into its exception as a raw
    // wait status: on Linux code 3 shows as 768.
    if (base == reinterpret_cast<void*>(-1)) _exit(3);
    if (group != static_cast<gid_t>(-1)) {
      struct shmid_ds ds {};
      shmctl(shmid, IPC_STAT, &ds);
      ds.shm_perm.gid = group;
      if (shmctl(shmid, IPC_SET, &ds) != 0) _exit(7);
    }
    auto* config = static_cast<ConfigInfo*>(base);
    auto* bucket = reinterpret_cast<ResultStruct*>(static_cast<char*>(base) + kConfigInfoSize);
    ids[0] = shmid;
    for (int b = 0; b < buckets; ++b) {
      // One semaphore per bucket, set to 1, that is free. A new segment is filled with zeros, so
      // the updated flags start cleared.
      int semId = semget(IPC_PRIVATE, 1, IPC_CREAT | 0660);
      if (semId < 0 || semctl(semId, 0, SETVAL, 1) != 0) _exit(4);
      if (group != static_cast<gid_t>(-1)) {
        struct semid_ds ds {};
        semctl(semId, 0, IPC_STAT, &ds);
        ds.sem_perm.gid = group;
        if (semctl(semId, 0, IPC_SET, &ds) != 0) _exit(8);
      }
      bucket[b].semId = semId;
      ids[b + 1] = semId;
    }
    config->parentPid = -1;
    config->flushInterval = 60;
    config->configVersion = -1;
    char path[4096];
    // The process id in the name is the child's, which descriptorPath() rebuilds from pid_.
    std::snprintf(path, sizeof path, "%s/config/havrix.%d", agentDir.c_str(), getpid());
    char content[4096];
    int length = std::snprintf(content, sizeof content,
                               "Listen=%s\nShmid=%d\nServer_Type=APACHE\nStructures=%d\n",
                               listen.c_str(), shmid, buckets);
    // Written after the segment and semaphores are ready, so whoever finds the file can use the
    // ids at once.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 || write(fd, content, static_cast<size_t>(length)) != length) _exit(5);
    if (group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), group) != 0) _exit(9);
    close(fd);
    if (extension) {
      ids[65] = makeExtension(*extension, buckets, group);
      if (ids[65] < 0) _exit(10);
      // Without a companion the segment exists but no file names it. companionShmid lets the file
      // name a different main segment than the real one.
      if (extension->companion) {
        char ext[4200];
        std::snprintf(ext, sizeof ext, "%s.ext", path);
        length = std::snprintf(content, sizeof content, "Shmid=%d\nExtension=%d\n",
                               extension->companionShmid >= 0 ? extension->companionShmid : shmid,
                               ids[65]);
        fd = open(ext, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 || write(fd, content, static_cast<size_t>(length)) != length) _exit(11);
        close(fd);
      }
    }
    // Sent last: its arrival tells the parent that the setup is complete.
    if (write(fromChild[1], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) _exit(6);
    char c = 0;
    if (read(toChild[0], &c, 1) != 1) c = 'w';  // the test died: clean up
    // Any other command, such as 's', leaves the segments, semaphores and files behind, like a
    // server that ended without cleaning up.
    if (c == 'w') {
      for (int b = 0; b < buckets; ++b) semctl(ids[b + 1], 0, IPC_RMID);
      // Marked before removal, because a process still attached keeps the memory and can read the
      // mark there.
      config->configVersion = kWithdrawnVersion;
      shmctl(shmid, IPC_RMID, nullptr);
      if (ids[65] >= 0) shmctl(ids[65], IPC_RMID, nullptr);
      unlink(path);
      unlink((std::string(path) + ".ext").c_str());
    }
    // _exit skips the exit handlers and buffered output that the child inherited from the test.
    _exit(0);
  }
  close(toChild[0]);
  // Without this the parent would hold a write end itself, and readFully would wait forever for a
  // child that failed.
  close(fromChild[1]);
  commandFd_ = toChild[1];
  int ids[66] = {};
  ssize_t got = readFully(fromChild[0], ids, sizeof ids);
  close(fromChild[0]);
  if (got != static_cast<ssize_t>(sizeof ids)) {
    int status = 0;
    waitpid(pid_, &status, 0);
    throw std::runtime_error("fake server failed to start, status " + std::to_string(status));
  }
  shmid_ = ids[0];
  extensionShmid_ = ids[65];
  for (int b = 0; b < buckets; ++b) semIds_[b] = ids[b + 1];
}

// Cleans up after every ending. stop() leaves the objects in place, so they are removed here;
// after a withdrawal these calls find nothing and their results are ignored. Exceptions are
// swallowed because a destructor must not throw.
FakeServer::~FakeServer() {
  if (running()) {
    try {
      withdraw();
    } catch (...) {
    }
  }
  for (int b = 0; b < buckets_; ++b) semctl(semIds_[b], 0, IPC_RMID);
  shmctl(shmid_, IPC_RMID, nullptr);
  if (extensionShmid_ >= 0) shmctl(extensionShmid_, IPC_RMID, nullptr);
  unlink(descriptorPath().c_str());
  unlink((descriptorPath() + ".ext").c_str());
  if (commandFd_ >= 0) close(commandFd_);
}

std::string FakeServer::descriptorPath() const {
  return agentDir_ + "/config/havrix." + std::to_string(pid_);
}

// Sends one byte and waits for the child to end, so its clean-up is finished on return. When the
// server is no longer running nothing is sent.
void FakeServer::command(char c) {
  if (!running()) return;
  if (write(commandFd_, &c, 1) != 1) throw std::runtime_error("command");
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = true;
}

void FakeServer::stop() { command('s'); }
void FakeServer::withdraw() { command('w'); }

// Adds the sections of `counts` whose flag is set to bucket b, under the bucket's lock. A flag of
// 0 in the bucket means its old counts have been consumed: with 5 requests there and 3 new,
// clearConsumed gives 3 and without it 8. While the flag is still 1 the result is 8 either way.
void FakeServer::flush(int b, const ResultStruct& counts, bool clearConsumed) {
  void* base = shmat(shmid_, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  auto& bucket = reinterpret_cast<ResultStruct*>(static_cast<char*>(base) + kConfigInfoSize)[b];
  semOp(bucket.semId, -1);
  if (counts.globalUpdated) {
    if (bucket.globalUpdated == 0 && clearConsumed) bucket.globalCounters = CounterBlock{};
    addBlock(bucket.globalCounters, counts.globalCounters);
    bucket.globalUpdated = 1;
  }
  if (counts.siteUpdated) {
    if (bucket.siteUpdated == 0 && clearConsumed) {
      std::memset(bucket.siteCounters, 0, sizeof bucket.siteCounters);
    }
    for (int s = 0; s < kMaxSites; ++s) addBlock(bucket.siteCounters[s], counts.siteCounters[s]);
    bucket.siteUpdated = 1;
  }
  if (counts.categoryUpdated) {
    if (bucket.categoryUpdated == 0 && clearConsumed) {
      std::memset(bucket.categoryCounters, 0, sizeof bucket.categoryCounters);
    }
    for (int s = 0; s < kMaxSites; ++s) {
      for (int c = 0; c < kMaxCategories; ++c) {
        CategoryBlock& to = bucket.categoryCounters[s][c];
        const CategoryBlock& from = counts.categoryCounters[s][c];
        to.bytesSent += from.bytesSent;
        to.requests += from.requests;
        to.errors += from.errors;
        to.aborted += from.aborted;
        to.pending += from.pending;
        to.responseTime += from.responseTime;
      }
    }
    bucket.categoryUpdated = 1;
  }
  // The lock is released before detaching, since `bucket` lies in the mapping and its semId could
  // not be read afterwards.
  semOp(bucket.semId, 1);
  shmdt(base);
}

// Adds to the extension's bucket under the same semaphore as the main segment's bucket. There are
// no updated flags here, so the counts just keep growing.
void FakeServer::flushExtension(int b, const ExtensionBucket& add) {
  void* base = shmat(extensionShmid_, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat extension");
  ExtensionBucket& to = *vostrel::extensionBucket(static_cast<ExtensionHeader*>(base), b);
  auto addBlock = [](ExtensionBlock& into, const ExtensionBlock& from) {
    for (int i = 0; i < kStatusClasses; ++i) into.responses[i] += from.responses[i];
    // There is one more count than kHistogramBuckets, hence the + 1.
    for (std::size_t i = 0; i < kHistogramBuckets + 1; ++i) {
      into.duration.counts[i] += from.duration.counts[i];
    }
    into.duration.sumNanos += from.duration.sumNanos;
    // Copied and not added, as it is a present level: 5 followed by 2 must leave 2.
    into.inFlight = from.inFlight;
    into.http2Requests += from.http2Requests;
  };
  semOp(semIds_[b], -1);
  addBlock(to.global, add.global);
  for (int s = 0; s < kMaxSites; ++s) {
    addBlock(to.sites[s], add.sites[s]);
    for (int c = 0; c < kMaxCategories; ++c) addBlock(to.categories[s][c], add.categories[s][c]);
  }
  semOp(semIds_[b], 1);
  shmdt(base);
}

// Copies the bucket without taking its semaphore, so a concurrent writer could be seen halfway.
ExtensionBucket FakeServer::extensionBucket(int b) const {
  void* base = shmat(extensionShmid_, nullptr, SHM_RDONLY);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat extension");
  ExtensionBucket copy = *vostrel::extensionBucket(static_cast<const ExtensionHeader*>(base), b);
  shmdt(base);
  return copy;
}

void FakeServer::flushBytes(int b, const ExtensionBytesBucket& add) {
  void* base = shmat(extensionShmid_, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat extension");
  // Finding the byte counts takes the total number of buckets as well as the index b.
  ExtensionBytesBucket& to =
      *vostrel::extensionBytes(static_cast<ExtensionHeader*>(base), buckets_, b);
  auto addBytes = [](ExtensionBytes& into, const ExtensionBytes& from) {
    into.sent += from.sent;
    into.received += from.received;
  };
  semOp(semIds_[b], -1);
  addBytes(to.global, add.global);
  for (int s = 0; s < kMaxSites; ++s) {
    addBytes(to.sites[s], add.sites[s]);
    for (int c = 0; c < kMaxCategories; ++c) addBytes(to.categories[s][c], add.categories[s][c]);
  }
  semOp(semIds_[b], 1);
  shmdt(base);
}

ExtensionBytesBucket FakeServer::extensionBytes(int b) const {
  void* base = shmat(extensionShmid_, nullptr, SHM_RDONLY);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat extension");
  auto* header = static_cast<ExtensionHeader*>(base);
  ExtensionBytesBucket copy = *vostrel::extensionBytes(header, buckets_, b);
  shmdt(base);
  return copy;
}

ConfigInfo FakeServer::config() const {
  void* base = shmat(shmid_, nullptr, SHM_RDONLY);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  ConfigInfo copy;
  std::memcpy(&copy, base, sizeof copy);
  shmdt(base);
  return copy;
}

ResultStruct FakeServer::bucket(int b) const {
  void* base = shmat(shmid_, nullptr, SHM_RDONLY);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  ResultStruct copy;
  // Buckets lie one after another behind the configuration block, so bucket b starts b whole
  // structures after it.
  std::memcpy(&copy, static_cast<char*>(base) + kConfigInfoSize + b * sizeof(ResultStruct),
              sizeof copy);
  shmdt(base);
  return copy;
}

int FakeServer::semId(int b) const { return semIds_[b]; }

// Sets the mark alone and leaves the process, segments and files in place, unlike withdraw().
void FakeServer::markWithdrawn() {
  void* base = shmat(shmid_, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  static_cast<ConfigInfo*>(base)->configVersion = kWithdrawnVersion;
  shmdt(base);
}

// Builds counts for flush(). A negative site leaves out site and category, a negative category
// just the latter, and their flags stay 0 so flush() skips them. Connections are set equal to the
// global requests.
ResultStruct countsFor(int globalRequests, int site, int siteRequests, int category,
                       int categoryRequests) {
  ResultStruct r{};
  r.globalCounters.requests = globalRequests;
  r.globalCounters.connections = globalRequests;
  r.globalUpdated = 1;
  if (site >= 0) {
    r.siteCounters[site].requests = siteRequests;
    r.siteUpdated = 1;
    if (category >= 0) {
      r.categoryCounters[site][category].requests = categoryRequests;
      r.categoryUpdated = 1;
    }
  }
  return r;
}

}  // namespace vostrel::testing
