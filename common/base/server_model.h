// server_model.h -- how the measured server runs its processes, and the questions the hooks,
// the flushes and the segment's life ask of it.
//
// The value lives only in each process's own memory (webServerType, process_state.h); the
// segment does not hold it. The numbers are the ones the server identification has always
// used and logs ("Apache WebServerType = 0 "). A value outside the four models is possible
// (tests set one; the creation refuses it): every predicate answers false for it.
#pragma once

#include <cstdint>

namespace vostrel {

enum class ServerModel : int32_t {
  // Apache 1.3, Apache 2 with prefork, IBM HTTP Server: workers forked from a parent, each
  // serving one connection at a time in its single slot.
  kOneSlotWorkers = 0,
  // Netscape Enterprise Server, iPlanet 4.x: threaded; the listening process may accept itself.
  kThreadedListener = 1,
  // iPlanet 6.x: threaded workers forked from the listening process; each attaches itself to
  // the segment at its first connection.
  kAttachingWorkers = 2,
  // Apache 2 with a threaded MPM (worker, event, ...): threaded workers forked from a parent.
  kThreadedWorkers = 3,
};

// One of the four models above.
constexpr bool isKnownModel(ServerModel model) {
  switch (model) {
    case ServerModel::kOneSlotWorkers:
    case ServerModel::kThreadedListener:
    case ServerModel::kAttachingWorkers:
    case ServerModel::kThreadedWorkers:
      return true;
  }
  return false;
}

// Every connection of a process counts into slot 0 in turn: no descriptor-to-slot table, no
// slot released, and the serving thread flushes slot 0 itself every requestInterval writes.
constexpr bool oneSlotPerProcess(ServerModel model) {
  return model == ServerModel::kOneSlotWorkers;
}

// The Apache models, the only ones the module can be loaded into.
constexpr bool isApacheFamily(ServerModel model) {
  return model == ServerModel::kOneSlotWorkers || model == ServerModel::kThreadedWorkers;
}

// The listening process is not the server's parent: workers learn the parent from the pid
// file, and who removes the segment is decided from the creator and the fork tree.
constexpr bool parentFromPidFile(ServerModel model) { return isApacheFamily(model); }

// A worker starts unmeasured and, at its first connection, relearns its listen sockets from the
// connections' local endpoints, attaches itself to the segment and registers its own clean-up.
constexpr bool workersAttach(ServerModel model) { return model == ServerModel::kAttachingWorkers; }

// The listening process serves connections itself (and then counts into bucket 0).
constexpr bool listenerMayAccept(ServerModel model) {
  return model == ServerModel::kThreadedListener;
}

// The first measured connection takes mt itself; an attaching worker holds it already, a
// one-slot worker takes none.
constexpr bool locksAtFirstConnection(ServerModel model) {
  return model == ServerModel::kThreadedListener || model == ServerModel::kThreadedWorkers;
}

// Several worker processes share the buckets (so a single bucket by default would lose a
// worker's last counts while it is held).
constexpr bool severalWorkerProcesses(ServerModel model) {
  return isApacheFamily(model) || model == ServerModel::kAttachingWorkers;
}

// Netscape and iPlanet: the descriptor file names the family NETSCAPE, the buckets follow the
// Netscape thresholds.
constexpr bool isNetscapeFamily(ServerModel model) {
  return model == ServerModel::kThreadedListener || model == ServerModel::kAttachingWorkers;
}

}  // namespace vostrel
