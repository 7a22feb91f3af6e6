// server_registry.h -- the daemon's view of the measured servers: found
// through the descriptor files, attached, given the configuration, consumed
// every interval, and dropped when withdrawn.
//
// A server is withdrawn when its segment carries the mark −2, is gone or
// marked for removal, its semaphores are gone, or its descriptor file is
// deleted. While the agent is still attached it then reads what the server's
// last flushes (its workers' exit flushes) added since the last consumption,
// without the semaphores (they are removed before the mark, so no flush can
// start any more), and detaches. The withdrawn server stays listed with its
// final totals, state "withdrawn", for keepWithdrawnSeconds (0: dropped at
// once). It is stopped when nobody but the agent is attached to its
// segment any more: the agent consumes it one last time, detaches, and keeps
// showing its totals (with nothing open) until it is withdrawn.
//
// A server's extension segment (extension_segment.h), when its ".ext" companion names a sound
// one, is consumed with each bucket and detached with the server's segment.
//
// Each server has a stable name (server_identity.h). With a totals path its totals are saved
// after every consumption and, when the agent starts again, continue for the same process and
// segment.
//
// Thread-safety: none; one thread drives it and takes snapshots.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/history.h"
#include "agent/segment.h"
#include "agent/server_identity.h"
#include "agent/stats_view.h"
#include "agent/totals.h"
#include "agent/totals_file.h"

namespace vostrel::agent {

struct RegistryOptions {
  int bucketWaitMs = 1000;          // bounded wait for a bucket's semaphore
  double keepSeconds = 900;         // history kept
  double rateWindow = 30;           // seconds the rates span at most
  double interval = 10;             // seconds between consumptions (for the views)
  double keepWithdrawnSeconds = 0;  // a withdrawn server's final totals stay listed
  std::string totalsPath;           // saved totals (totals_file.h); empty: none kept
};

class ServerRegistry {
 public:
  using Log = std::function<void(const std::string&)>;
  ServerRegistry(std::string configDir, RegistryOptions options, Log log);
  ~ServerRegistry();

  // The block to publish (nullptr: publish nothing). Published into every
  // attached segment that does not carry it, at the next scan or consumption.
  void setConfig(std::unique_ptr<ConfigInfo> block);

  // The configuration's `servers:` entries; every server is named again by them. Of two
  // servers that would get one name, a live one keeps it and the other is "<name>#<pid>"
  // (a stopped one yields it to a live newcomer).
  void setNamings(std::vector<ServerNaming> namings);

  // Brings the servers in line with the descriptor files: attaches new ones
  // (and publishes), drops those whose file is gone.
  void scan(double now);

  // Consumes every bucket of every attached segment, notices withdrawn and
  // stopped servers, publishes where needed, and takes one history sample.
  void consume(double now);

  // A new consumption interval (and the rate window that goes with it).
  void setInterval(double interval, double rateWindow) {
    options_.interval = interval;
    options_.rateWindow = rateWindow;
  }

  StatsView stats(double now) const;
  HistoryView history(double now) const;
  std::size_t size() const { return servers_.size(); }
  // True for a few seconds after a scan found a hand-over it could not take yet (the launcher
  // that wrote it had not ended): the caller scans again soon.
  bool handOverPending() const { return handOverPending_; }

 private:
  struct Entry;
  void addServer(const Descriptor& descriptor, double now);
  void name(Entry& entry);
  void saveTotals();
  void publishIfNeeded(Entry& entry);
  // Attaches the extension segment the descriptor names, once it is sound (logged once why not).
  void attachExtension(Entry& entry);
  // Adds a bucket reading into the server's totals; an absurd extension block is logged once.
  void absorb(Entry& entry, int bucket, const BucketReading& reading);
  // False when the server is withdrawn.
  bool consumeOne(Entry& entry, double now);
  void stop(Entry& entry);
  // The live entry whose segment `d` names under another descriptor file, or null.
  Entry* handedFrom(const Descriptor& d);
  // Moves the entry at `from` to descriptor `d` (a hand-over), keeping all it carries.
  void takeOver(const std::string& from, const Descriptor& d);
  // The final reading and detachment of a withdrawn server (once).
  void withdraw(Entry& entry, double now, const std::string& why);
  bool expired(const Entry& entry, double now) const;

  std::string configDir_;
  RegistryOptions options_;
  Log log_;
  std::unique_ptr<ConfigInfo> block_;
  std::map<std::string, std::unique_ptr<Entry>> servers_;  // by descriptor path
  static constexpr double kHandOverWindowSeconds = 5;
  bool handOverPending_ = false;
  double handOverSince_ = 0;  // when the pending hand-over was first seen; 0 none
  std::map<std::string, std::string> problems_;  // path -> last reason logged
  std::vector<ServerNaming> namings_;
  std::map<std::string, SavedServer> saved_;  // by name, until the first consumption
  std::string lastSaveProblem_;
};

}  // namespace vostrel::agent
