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
// A server that stopped while no agent was attached leaves its withdrawn segment and files for
// the agent (segment_removal.h): found again, it is read once as above, marked as taken
// (kConsumedVersion; a segment so marked is never counted again) and removed where this user
// may; its final counts join its stable name's totals like any withdrawal's.
//
// Each server has a stable name (server_identity.h), and its counters are cumulative across
// its runs: a new server of the name of a withdrawn one continues the withdrawn one's totals
// (its final reading included), which is then dropped. With a totals path the totals are
// saved after every consumption and, when the agent starts again, continue for the same
// process and segment, or its next run; a saved server not found at the first consumption is
// listed as withdrawn with its totals.
//
// Thread-safety: none; one thread drives it and takes snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/figures/history.h"
#include "agent/figures/stats_view.h"
#include "agent/figures/totals.h"
#include "agent/figures/totals_file.h"
#include "agent/identity/server_identity.h"
#include "agent/reading/segment.h"

namespace vostrel::agent {

struct RegistryOptions {
  // One consumption takes every free bucket first, then waits for the busy ones, all of them
  // (of every server) within this one bound together; a server's buckets that were busy at
  // its last consumption too are only tried.
  int bucketWaitMs = 1000;
  // True while a signal waits to be handled: the consumption waits no more.
  std::function<bool()> hurry;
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
  // (a stopped one yields it to a live newcomer); after the agent's restart the one the saved
  // totals name so keeps it, whichever is found first.
  void setNamings(std::vector<ServerNaming> namings);

  // Whose segments are taken (segment.h); until set, defaultSegmentMakers(). A server already
  // attached stays.
  void setSegmentMakers(SegmentMakers makers) { makers_ = std::move(makers); }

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
  // Problems met while reading descriptor files, segments and buckets since the start, each
  // time one was met (the log says each once, as a warning).
  uint64_t problemCount() const { return problemCount_; }
  // True for a few seconds after a scan found a hand-over it could not take yet (the launcher
  // that wrote it had not ended): the caller scans again soon.
  bool handOverPending() const { return handOverPending_; }

 private:
  struct Entry;
  void addServer(const Descriptor& descriptor, double now);
  void name(Entry& entry);
  // Whether the saved totals (of before the agent's restart) hold `name` for this process and
  // segment.
  bool savedUnder(const std::string& name, const Entry& entry) const;
  void saveTotals();
  void publishIfNeeded(Entry& entry);
  // Attaches the extension segment the descriptor names, once it is sound (logged once why not).
  void attachExtension(Entry& entry);
  // Adds a bucket reading into the server's totals; an absurd extension block is logged once.
  void absorb(Entry& entry, int bucket, const BucketReading& reading);
  // Takes the buckets of a server that are free; false when the server is withdrawn.
  bool consumeOne(Entry& entry, double now);
  // Takes bucket `b`, waiting at most `waitMs`; false when the server is withdrawn.
  bool takeBucket(Entry& entry, int b, int waitMs, double now);
  // After the waits for its busy buckets: what was left busy said, the block published, a
  // server alone with the agent stopped.
  void finishConsumption(Entry& entry, double now);
  void stop(Entry& entry);
  // `to`, the next run of the server `from` was, continues its totals; `from` is dropped.
  void continueSavedRuns();
  // `entry` continues the totals of the last withdrawn run of its name not yet carried on.
  void continueWithdrawn(Entry& entry);
  void carry(Entry& from, Entry& to);
  // The live entry whose segment `d` names under another descriptor file, or null.
  Entry* handedFrom(const Descriptor& d);
  // Moves the entry at `from` to descriptor `d` (a hand-over), keeping all it carries.
  void takeOver(const std::string& from, const Descriptor& d);
  // The final reading and detachment of a withdrawn server (once).
  void withdraw(Entry& entry, double now, const std::string& why);
  // After the final reading of a segment left for the agent (marked as taken): removes it, its
  // extension segment `extension` (-1 none) and its files where this user may.
  void removeLeftover(const Entry& entry, int extension);
  bool expired(const Entry& entry, double now) const;

  std::string configDir_;
  RegistryOptions options_;
  Log log_;
  std::unique_ptr<ConfigInfo> block_;
  std::map<std::string, std::unique_ptr<Entry>> servers_;  // by descriptor path
  // A problem met while reading (a file or segment that could not be used, a bucket left
  // out): counted each time, logged as a warning when `say`.
  void warn(const std::string& text, bool say);
  uint64_t problemCount_ = 0;
  static constexpr double kHandOverWindowSeconds = 5;
  bool handOverPending_ = false;
  double handOverSince_ = 0;  // when the pending hand-over was first seen; 0 none
  std::map<std::string, std::string> problems_;  // path -> last reason logged
  // Descriptor files naming a withdrawn segment whose final counts were taken: path -> shmid.
  std::map<std::string, int> consumed_;
  std::vector<ServerNaming> namings_;
  SegmentMakers makers_ = defaultSegmentMakers();
  // Companions refused since their file was last seen so (said once each).
  std::set<std::string> refusedCompanions_;
  void sayRefusedCompanions(const Descriptor& d);
  std::map<std::string, SavedServer> saved_;  // by name, until the first consumption
  std::string lastSaveProblem_;
};

}  // namespace vostrel::agent
