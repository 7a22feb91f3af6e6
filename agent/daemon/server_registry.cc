// server_registry.cc -- finding, attaching, publishing, consuming, dropping.
#include "agent/daemon/server_registry.h"

#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "agent/files/access_check.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {

struct ServerRegistry::Entry {
  Descriptor descriptor;
  std::optional<RunRecord> run;
  Identity identity;
  std::string name;                  // identity.name, or "<name>#<pid>" beside a live namesake
  std::unique_ptr<Segment> segment;  // null once stopped
  ServerTotals totals;
  Series series;
  std::map<std::string, Series> siteSeries;
  std::map<std::pair<std::string, std::string>, Series> categorySeries;
  Series noSiteSeries;  // noSiteFigures, for its rates
  int32_t configVersion = 0;
  bool carries = false;
  double firstSeen = 0;
  double lastConsumed = 0;
  int busy = 0;                   // consecutive consumptions that found a bucket busy
  int foreign = 0;                // consecutive consumptions that skipped a forged semId
  double withdrawnAt = 0;         // 0 while not withdrawn
  std::vector<int> busyBuckets;   // of this consumption, still to be waited for
  bool anyForeign = false;        // this consumption skipped a forged semId
  unsigned long attachments = 0;  // of the segment, at this consumption
  bool carried = false;           // withdrawn, and its totals continue in its next run's
  std::string extensionRefused;   // why the named extension segment was refused, as last logged
  bool extensionDropped = false;  // an absurd extension block was logged (once per server)

  explicit Entry(const Descriptor& d) : descriptor(d), totals(d.structures) {}
};

void ServerRegistry::warn(const std::string& text, bool say) {
  ++problemCount_;
  if (say) log_("warning: " + text);
}

ServerRegistry::ServerRegistry(std::string configDir, RegistryOptions options, Log log)
    : configDir_(std::move(configDir)), options_(std::move(options)), log_(std::move(log)) {
  if (options_.totalsPath.empty()) return;
  std::string why;
  auto saved = loadTotals(options_.totalsPath, &why);
  if (!saved) {
    warn(options_.totalsPath + " refused (" + why + "); the totals start from zero", true);
    return;
  }
  for (auto& server : *saved) saved_[server.name] = std::move(server);
}

bool ServerRegistry::savedUnder(const std::string& name, const Entry& entry) const {
  auto it = saved_.find(name);
  return it != saved_.end() && it->second.pid == entry.descriptor.pid &&
         it->second.shmid == entry.descriptor.shmid;
}

void ServerRegistry::name(Entry& entry) {
  entry.identity = identify(namings_, entry.descriptor, entry.run);
  const std::string& base = entry.identity.name;
  entry.name = base;
  for (auto& [path, other] : servers_) {
    if (other.get() == &entry || other->withdrawnAt > 0 || other->name != base) continue;
    if (other->segment && savedUnder(base, entry) && !savedUnder(base, *other)) {
      // The agent's restart: the one that held the name before it keeps it, whichever is
      // found first (anyone in the agent's group can announce a server of any endpoint).
      other->name = base + "#" + std::to_string(other->descriptor.pid);
      log_("server " + std::to_string(other->descriptor.pid) + " is named " + other->name +
           ": server " + std::to_string(entry.descriptor.pid) + " held the name " + base +
           " before the agent's restart");
    } else if (other->segment) {
      entry.name = base + "#" + std::to_string(entry.descriptor.pid);
      log_("server " + std::to_string(entry.descriptor.pid) + " is named " + entry.name +
           ": live server " + std::to_string(other->descriptor.pid) + " has the name " + base +
           " (a servers: entry of the configuration can name them apart)");
    } else {
      other->name = base + "#" + std::to_string(other->descriptor.pid);
    }
  }
}

void ServerRegistry::setNamings(std::vector<ServerNaming> namings) {
  namings_ = std::move(namings);
  for (auto& [path, entry] : servers_) entry->name.clear();
  for (auto& [path, entry] : servers_) name(*entry);
}

void ServerRegistry::saveTotals() {
  // Live servers first: a withdrawn one whose name a live one took yields the file's entry.
  std::vector<SavedServer> servers;
  std::set<std::string> names;
  for (bool withdrawn : {false, true}) {
    for (const auto& [path, entry] : servers_) {
      if ((entry->withdrawnAt > 0) != withdrawn || entry->carried) continue;
      if (!names.insert(entry->name).second) continue;
      servers.push_back(
          {entry->name, entry->descriptor.pid, entry->descriptor.shmid, entry->totals.figures()});
    }
  }
  std::string why;
  if (::vostrel::agent::saveTotals(options_.totalsPath, servers, &why)) {
    lastSaveProblem_.clear();
  } else {
    warn(why, why != lastSaveProblem_);
    lastSaveProblem_ = why;
  }
}

ServerRegistry::~ServerRegistry() = default;

void ServerRegistry::setConfig(std::unique_ptr<ConfigInfo> block) {
  block_ = std::move(block);
  for (auto& [path, entry] : servers_) publishIfNeeded(*entry);
}

void ServerRegistry::publishIfNeeded(Entry& entry) {
  if (!entry.segment) return;
  entry.configVersion = entry.segment->configVersion();
  if (!block_) {
    entry.carries = false;
    return;
  }
  entry.carries = entry.segment->carries(*block_);
  if (entry.carries) return;
  switch (entry.segment->publish(*block_)) {
    case Segment::Publish::kPublished:
      entry.configVersion = entry.segment->configVersion();
      entry.carries = true;
      log_("published configuration version " + std::to_string(entry.configVersion) +
           " into segment " + std::to_string(entry.descriptor.shmid) + " of server " +
           std::to_string(entry.descriptor.pid));
      break;
    case Segment::Publish::kWithdrawn:  // the next consumption drops it
    case Segment::Publish::kReadOnly:
      break;
  }
}

void ServerRegistry::attachExtension(Entry& entry) {
  if (!entry.segment || entry.segment->extension() || entry.descriptor.extension < 0) return;
  std::string why;
  auto extension = ExtensionSegment::attach(entry.descriptor, entry.segment->facts(), &why);
  if (!extension) {
    warn("server " + std::to_string(entry.descriptor.pid) + ": " + why +
             "; metered from its result records only",
         why != entry.extensionRefused);
    entry.extensionRefused = why;
    return;
  }
  entry.extensionRefused.clear();
  log_("server " + std::to_string(entry.descriptor.pid) + ": extension segment " +
       std::to_string(extension->shmid()) + " attached");
  entry.segment->setExtension(std::move(extension));
}

void ServerRegistry::absorb(Entry& entry, int bucket, const BucketReading& reading) {
  // Sites and categories are named from the block this agent published, never from the
  // segment's copy: the agent's group can write that, and its names would reach every output.
  static const ConfigInfo kNoSites{};
  std::string dropped = entry.totals.absorb(bucket, reading, block_ ? *block_ : kNoSites);
  if (!dropped.empty()) {
    warn("server " + std::to_string(entry.descriptor.pid) + ": extension bucket " +
             std::to_string(bucket) + " dropped for this consumption: " + dropped +
             " (said once per server)",
         !entry.extensionDropped);
    entry.extensionDropped = true;
  }
}

void ServerRegistry::addServer(const Descriptor& descriptor, double now) {
  std::string why;
  auto segment = Segment::attach(descriptor, false, &why, makers_);
  if (!segment) {
    auto& last = problems_[descriptor.path];
    warn(descriptor.path + ": " + why, last != why);
    last = why;
    return;
  }
  problems_.erase(descriptor.path);
  if (segment->configVersion() == kConsumedVersion) {
    // A run's final counts this agent (or its earlier self) already took: never counted again.
    if (consumed_.emplace(descriptor.path, descriptor.shmid).second) {
      log_(descriptor.path + ": segment " + std::to_string(descriptor.shmid) +
           " was read before; left to the server's next start-up");
    }
    return;
  }
  auto entry = std::make_unique<Entry>(descriptor);
  entry->segment = std::move(segment);
  entry->firstSeen = now;
  entry->run = findRunRecord(configDir_, descriptor);
  name(*entry);
  log_("found server " + std::to_string(descriptor.pid) + " named " + entry->name + " (" +
       entry->identity.family + ", segment " + std::to_string(descriptor.shmid) + ", " +
       std::to_string(descriptor.structures) + " buckets)");
  // Saved before the agent's restart by this very process and segment: they go on. A new run
  // of that server takes them once the scan has found everything (continueSavedRuns), so that
  // a server announcing the same endpoint and found first cannot take them from their holder.
  if (auto it = saved_.find(entry->name); it != saved_.end() && savedUnder(entry->name, *entry)) {
    entry->totals.restore(it->second.figures);
    log_("server " + entry->name + ": totals continue from " + options_.totalsPath);
    saved_.erase(it);
  }
  continueWithdrawn(*entry);
  attachExtension(*entry);
  publishIfNeeded(*entry);
  servers_[descriptor.path] = std::move(entry);
}

void ServerRegistry::continueWithdrawn(Entry& entry) {
  // A run of the same server withdrawn before this one came: its totals go on in this one.
  Entry* previous = nullptr;
  for (auto& [path, other] : servers_) {
    if (other.get() != &entry && other->withdrawnAt > 0 && !other->carried &&
        other->identity.name == entry.identity.name &&
        (!previous || other->withdrawnAt > previous->withdrawnAt)) {
      previous = other.get();
    }
  }
  if (previous) carry(*previous, entry);
}

void ServerRegistry::continueSavedRuns() {
  // A new run of a saved server (what its predecessor counted while no agent ran is lost, not
  // reset): the live server that bears the saved name after this scan's naming.
  for (auto it = saved_.begin(); it != saved_.end();) {
    Entry* run = nullptr;
    for (auto& [path, entry] : servers_) {
      if (entry->withdrawnAt == 0 && entry->name == it->first) run = entry.get();
    }
    if (run == nullptr) {
      ++it;
      continue;
    }
    run->totals.restore(it->second.figures);
    log_("server " + run->name + ": totals continue from " + options_.totalsPath + " (its run " +
         std::to_string(it->second.pid) + ")");
    it = saved_.erase(it);
  }
}

void ServerRegistry::carry(Entry& from, Entry& to) {
  to.totals.restore(from.totals.figures());
  from.carried = true;
  name(to);  // a "<name>#<pid>" given beside its live predecessor becomes the name again
  log_("server " + to.name + ": run " + std::to_string(to.descriptor.pid) +
       " continues the totals of run " + std::to_string(from.descriptor.pid));
}

ServerRegistry::Entry* ServerRegistry::handedFrom(const Descriptor& d) {
  for (auto& [path, entry] : servers_) {
    if (path != d.path && entry->segment && entry->withdrawnAt == 0 &&
        entry->descriptor.shmid == d.shmid && entry->descriptor.structures == d.structures) {
      return entry.get();
    }
  }
  return nullptr;
}

void ServerRegistry::takeOver(const std::string& from, const Descriptor& d) {
  auto node = servers_.extract(from);
  Entry& entry = *node.mapped();
  const int32_t before = entry.descriptor.pid;
  // The same server under its new process: its name, totals, history and segment go on.
  const int extension = entry.descriptor.extension;
  const int extensionFor = entry.descriptor.extensionFor;
  entry.descriptor = d;
  if (entry.segment && entry.segment->extension()) {
    entry.descriptor.extension = extension;
    entry.descriptor.extensionFor = extensionFor;
  }
  entry.run = findRunRecord(configDir_, d);
  node.key() = d.path;
  servers_.insert(std::move(node));
  // The launcher's file may have been read while its companions were already on their way to
  // the new name (its family unknown then): the name is the one the whole descriptor gives.
  const std::string was = entry.name;
  name(entry);
  if (entry.name != was) {
    log_("server " + std::to_string(d.pid) + " is named " + entry.name + ", not " + was +
         ", from its own descriptor");
    continueWithdrawn(entry);
  }
  log_("server " + std::to_string(before) + " (" + entry.name + ") handed over to process " +
       std::to_string(d.pid) + " (segment " + std::to_string(d.shmid) + ")");
}

void ServerRegistry::sayRefusedCompanions(const Descriptor& d) {
  for (const std::string& reason : d.refusedCompanions) {
    warn(reason + "; left out", refusedCompanions_.insert(reason).second);
  }
}

void ServerRegistry::scan(double now) {
  std::vector<std::string> skipped;
  auto found = listDescriptors(configDir_, &skipped);
  std::set<std::string> refusedNow;
  for (const auto& d : found) {
    sayRefusedCompanions(d);
    refusedNow.insert(d.refusedCompanions.begin(), d.refusedCompanions.end());
  }
  // Said again when it comes back after it went.
  std::erase_if(refusedCompanions_,
                [&](const std::string& reason) { return refusedNow.count(reason) == 0; });
  std::set<std::string> present;
  for (const auto& d : found) present.insert(d.path);
  for (const auto& reason : skipped) {
    present.insert(reason.substr(0, reason.find(": ")));  // a file being written is not deleted
  }
  // A descriptor of a segment already known under another process is a hand-over (the process
  // that stays after a daemonizing start), not a new server: the entry it claims is never
  // withdrawn for it.
  std::set<std::string> claimed;
  for (const auto& d : found) {
    if (servers_.count(d.path) != 0) continue;
    if (Entry* from = handedFrom(d)) claimed.insert(from->descriptor.path);
  }
  // Gone first, so that a restarted server's new descriptor finds its predecessor withdrawn.
  for (auto& [path, entry] : servers_) {
    if (present.count(path) == 0 && claimed.count(path) == 0) {
      withdraw(*entry, now, "descriptor file deleted");
    }
  }
  for (const auto& d : found) {
    auto it = servers_.find(d.path);
    if (it != servers_.end() && (it->second->descriptor.shmid != d.shmid ||
                                 it->second->descriptor.structures != d.structures)) {
      log_("server " + std::to_string(d.pid) + " announced a new segment");
      // Kept aside, withdrawn: the new segment's totals continue its.
      withdraw(*it->second, now, "a new segment");
      auto old = std::move(it->second);
      servers_.erase(it);
      servers_[d.path + "#" + std::to_string(old->descriptor.shmid)] = std::move(old);
      it = servers_.end();
    }
    if (it == servers_.end()) {
      // While the old file is still there the hand-over is under way; the new one is taken
      // once it has gone.
      if (Entry* from = handedFrom(d)) {
        // The claim passes the checks a new server's descriptor does (who created the segment,
        // who owns the file) before the entry follows it; until then (a launcher that wrote
        // it is still on its way out) the entry stays as it is, never withdrawn for it.
        std::string why;
        if (!Segment::attach(d, false, &why, makers_)) {
          auto& last = problems_[d.path];
          warn(d.path + ": " + why, last != why);
          last = why;
        } else if (present.count(from->descriptor.path) == 0) {
          problems_.erase(d.path);
          takeOver(from->descriptor.path, d);
        }
        continue;
      }
      if (auto taken = consumed_.find(d.path);
          taken == consumed_.end() || taken->second != d.shmid) {
        addServer(d, now);
      }
      continue;
    }
    // A descriptor file rewritten by another user than the one that wrote it says nothing more
    // about the server.
    if (d.ownerUid != it->second->descriptor.ownerUid && d.ownerUid != 0) {
      const std::string why = d.path + " was rewritten by user " + userName(d.ownerUid) +
                              ", not by " + userName(it->second->descriptor.ownerUid) +
                              " who wrote it; its companions are left out";
      auto& last = problems_[d.path];
      warn(why, last != why);
      last = why;
      continue;
    }
    // The companion file is written just after the descriptor file. One refused (another
    // user's) leaves the mode as it was, not at what no companion would mean.
    const std::string tlsRefusal = d.path + files::kTlsModeSuffix + ":";
    if (std::none_of(d.refusedCompanions.begin(), d.refusedCompanions.end(),
                     [&](const std::string& why) { return why.starts_with(tlsRefusal); })) {
      it->second->descriptor.tls = d.tls;
    }
    if (!it->second->segment || !it->second->segment->extension()) {
      it->second->descriptor.extension = d.extension;
      it->second->descriptor.extensionFor = d.extensionFor;
      attachExtension(*it->second);
    }
    if (it->second->segment) publishIfNeeded(*it->second);
  }
  continueSavedRuns();
  // Anyone in the agent's group can make files here by the thousand: a scan says at most this
  // many new refusals, and how many it kept quiet about.
  constexpr int kRefusalsPerScan = 10;
  int said = 0, quiet = 0;
  for (const auto& reason : skipped) {
    std::string path = reason.substr(0, reason.find(": "));
    // A file or directory this user may not read hides a server: said once, with the cure.
    // So is one whose text was refused: that server alone goes unmetered, and says why. One
    // that went away between the listing and the reading hides nothing.
    const bool gone = reason.find(std::strerror(ENOENT)) != std::string::npos;
    if ((reason.find("cannot open") != std::string::npos && !gone) ||
        reason.find("is not UTF-8 text") != std::string::npos) {
      auto& last = problems_[path];
      if (last != reason) {
        if (said < kRefusalsPerScan) {
          warn(reason, true);
          ++said;
        } else {
          ++quiet;
        }
      }
      last = reason;
    }
  }
  if (quiet > 0) log_(std::to_string(quiet) + " more descriptor files refused in this scan");
  bool waiting = false;
  for (const auto& path : claimed) waiting = waiting || servers_.count(path) > 0;
  // Looked at again soon for a few seconds only: a claim that stays refused (another user's
  // file) is left to the ordinary scans.
  if (!waiting) {
    handOverSince_ = 0;
  } else if (handOverSince_ == 0) {
    handOverSince_ = now;
  }
  handOverPending_ = waiting && now - handOverSince_ < kHandOverWindowSeconds;
  for (auto it = servers_.begin(); it != servers_.end();) {
    it = expired(*it->second, now) ? servers_.erase(it) : std::next(it);
  }
  for (auto it = problems_.begin(); it != problems_.end();) {
    it = present.count(it->first) ? std::next(it) : problems_.erase(it);
  }
  for (auto it = consumed_.begin(); it != consumed_.end();) {
    it = present.count(it->first) ? std::next(it) : consumed_.erase(it);
  }
}

void ServerRegistry::stop(Entry& entry) {
  entry.totals.clearLevels();
  entry.segment.reset();
  log_("server " + std::to_string(entry.descriptor.pid) + " stopped (segment " +
       std::to_string(entry.descriptor.shmid) + " has no other attachment)");
}

void ServerRegistry::withdraw(Entry& entry, double now, const std::string& why) {
  if (entry.withdrawnAt > 0) return;
  entry.withdrawnAt = now;
  log_("server " + std::to_string(entry.descriptor.pid) + " withdrawn (" + why + ")");
  bool left = false;
  int extension = -1;
  if (entry.segment) {
    for (int b = 0; b < entry.segment->buckets(); ++b) {
      BucketReading reading;
      readWithdrawnBucket(*entry.segment, b, reading);
      absorb(entry, b, reading);
    }
    // Left for the agent by a run that stopped while none was attached (nobody removed it): its
    // final counts are taken once, here.
    left = !statSegment(entry.descriptor.shmid).removed && entry.segment->markConsumed();
    if (entry.segment->extension()) extension = entry.segment->extension()->shmid();
  }
  entry.totals.clearLevels();
  entry.segment.reset();
  if (left) removeLeftover(entry, extension);
  // Its next run may have come already (its descriptor found before this one's end was seen).
  Entry* next = nullptr;
  for (auto& [path, other] : servers_) {
    if (other.get() != &entry && other->withdrawnAt == 0 &&
        other->identity.name == entry.identity.name && other->firstSeen >= entry.firstSeen &&
        (!next || other->firstSeen > next->firstSeen)) {
      next = other.get();
    }
  }
  if (next) carry(entry, *next);
}

void ServerRegistry::removeLeftover(const Entry& entry, int extension) {
  const int shmid = entry.descriptor.shmid;
  log_("server " + std::to_string(entry.descriptor.pid) + ": final counts of segment " +
       std::to_string(shmid) + " taken (left for the agent at its stop)");
  // Where this user may (the server's own, or root): the segment, its extension and files go now;
  // otherwise the server's next start-up removes them, as marked.
  SegmentStatus status = statSegment(shmid);
  if (!status.exists || status.attachments != 0 || shmctl(shmid, IPC_RMID, nullptr) != 0) return;
  if (extension >= 0) shmctl(extension, IPC_RMID, nullptr);
  unlink(entry.descriptor.path.c_str());
  for (const char* suffix : files::kCompanionSuffixes) {
    unlink((entry.descriptor.path + suffix).c_str());
  }
}

bool ServerRegistry::expired(const Entry& entry, double now) const {
  return entry.withdrawnAt > 0 &&
         (entry.carried || now - entry.withdrawnAt >= options_.keepWithdrawnSeconds);
}

bool ServerRegistry::takeBucket(Entry& entry, int b, int waitMs, double now) {
  BucketReading reading;
  std::string why;
  switch (readBucket(*entry.segment, b, waitMs, true, reading, &why)) {
    case Take::kTaken:
      absorb(entry, b, reading);
      break;
    case Take::kBusy:
      entry.busyBuckets.push_back(b);
      break;
    case Take::kGone:
      withdraw(entry, now, "semaphore of bucket " + std::to_string(b) + " gone");
      return false;
    case Take::kForeign:
      warn("server " + std::to_string(entry.descriptor.pid) + ": bucket " + std::to_string(b) +
               " skipped: " + why,
           entry.foreign % 60 == 0);
      entry.anyForeign = true;
      break;
  }
  return true;
}

bool ServerRegistry::consumeOne(Entry& entry, double now) {
  entry.busyBuckets.clear();
  entry.anyForeign = false;
  if (entry.withdrawnAt > 0) return false;
  const std::string segmentName = "segment " + std::to_string(entry.descriptor.shmid);
  SegmentStatus status = statSegment(entry.descriptor.shmid);
  if (!status.exists || status.removed) {
    withdraw(entry, now, segmentName + " removed");
    return false;
  }
  entry.attachments = status.attachments;
  if (!entry.segment) return true;  // stopped: still listed until withdrawn
  if (entry.segment->configVersion() == kWithdrawnVersion) {
    withdraw(entry, now, segmentName + " marked -2");
    return false;
  }
  for (int b = 0; b < entry.segment->buckets(); ++b) {
    if (!takeBucket(entry, b, 0, now)) return false;
  }
  return true;
}

void ServerRegistry::finishConsumption(Entry& entry, double now) {
  if (!entry.segment) return;
  entry.foreign = entry.anyForeign ? entry.foreign + 1 : 0;
  const bool anyBusy = !entry.busyBuckets.empty();
  if (anyBusy) {
    warn("server " + std::to_string(entry.descriptor.pid) + ": " +
             std::to_string(entry.busyBuckets.size()) +
             " buckets stayed busy; their counts wait for the next consumption",
         entry.busy++ % 60 == 0);
  }
  if (!anyBusy) entry.busy = 0;
  entry.lastConsumed = now;
  publishIfNeeded(entry);
  if (entry.attachments <= 1) stop(entry);
}

void ServerRegistry::consume(double now) {
  // First every free bucket of every server, so that a server whose buckets are held (a fault,
  // or a member of the agent's group who made one) delays no other's figures.
  std::vector<Entry*> live;
  for (auto it = servers_.begin(); it != servers_.end();) {
    Entry& entry = *it->second;
    if (!consumeOne(entry, now)) {
      it = expired(entry, now) ? servers_.erase(it) : std::next(it);
      continue;
    }
    live.push_back(&entry);
    ++it;
  }
  // Then the busy ones, every wait within one bound for the whole consumption; none at all
  // while a signal waits, so that the agent answers it at once.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.bucketWaitMs);
  for (Entry* entry : live) {
    // A flush holds a bucket for microseconds: one still busy from the last consumption is held
    // for long (a stuck or hostile process), and is only tried until it is free again.
    if (!entry->segment || entry->attachments <= 1 || entry->busy > 0) continue;
    std::vector<int> waiting;
    waiting.swap(entry->busyBuckets);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      const bool hurry = options_.hurry && options_.hurry();
      const int waitMs = hurry || left <= 0 ? 0 : static_cast<int>(left);
      if (!takeBucket(*entry, waiting[i], waitMs, now)) break;
    }
  }
  for (auto it = servers_.begin(); it != servers_.end();) {
    Entry& entry = *it->second;
    if (entry.withdrawnAt > 0) {
      it = expired(entry, now) ? servers_.erase(it) : std::next(it);
      continue;
    }
    if (std::find(live.begin(), live.end(), &entry) == live.end()) {
      ++it;
      continue;
    }
    finishConsumption(entry, now);
    ServerFigures figures = entry.totals.figures();
    // A site or category seen for the first time had nothing at the previous
    // sample, so its first counts already give a rate.
    const bool hasPrevious = !entry.series.samples().empty();
    const double previous = hasPrevious ? entry.series.samples().back().time : 0;
    auto sample = [&](Series& series, const Figures& f, double keep) {
      if (series.samples().empty() && hasPrevious) series.add(previous, Figures{}, keep);
      series.add(now, f, keep);
    };
    entry.series.add(now, figures.figures, options_.keepSeconds);
    entry.noSiteSeries.add(now, noSiteFigures(figures), options_.rateWindow + 1);
    for (const auto& site : figures.sites) {
      sample(entry.siteSeries[site.name], site.figures, options_.keepSeconds);
      for (const auto& category : site.categories) {
        sample(entry.categorySeries[{site.name, category.name}], category.figures,
               options_.rateWindow + 1);
      }
    }
    ++it;
  }
  // Saved servers not found by now have gone while the agent was away: listed as withdrawn with
  // their totals, which a next run continues.
  for (auto& [name, saved] : saved_) {
    Descriptor d;
    d.path = "saved:" + name;
    d.pid = saved.pid;
    d.shmid = saved.shmid;
    auto entry = std::make_unique<Entry>(d);
    entry->identity.name = name;
    entry->name = name;
    entry->firstSeen = now;
    entry->withdrawnAt = now;
    entry->totals.restore(saved.figures);
    servers_[d.path] = std::move(entry);
  }
  saved_.clear();
  if (!options_.totalsPath.empty()) saveTotals();
}

StatsView ServerRegistry::stats(double now) const {
  StatsView view;
  view.generatedAt = now;
  view.source = "agent";
  view.interval = options_.interval;
  view.rateWindow = options_.rateWindow;
  for (const auto& [path, entry] : servers_) {
    ServerView server;
    server.name = entry->name;
    server.family = entry->identity.family;
    server.root = entry->identity.root;
    server.descriptor = entry->descriptor;
    server.state = entry->withdrawnAt > 0 ? ServerState::kWithdrawn
                   : entry->segment       ? ServerState::kAlive
                                          : ServerState::kStopped;
    server.configVersion = entry->configVersion;
    server.carriesConfig = entry->carries;
    server.firstSeen = entry->firstSeen;
    server.lastConsumed = entry->lastConsumed;
    ServerFigures figures = entry->totals.figures();
    server.totals = figures.figures;
    server.rates = entry->series.rates(options_.rateWindow, kServer);
    for (const auto& site : figures.sites) {
      SiteView sv;
      sv.name = site.name;
      sv.totals = site.figures;
      if (auto it = entry->siteSeries.find(site.name); it != entry->siteSeries.end()) {
        sv.rates = it->second.rates(options_.rateWindow, kSite);
      }
      for (const auto& category : site.categories) {
        CategoryView cv;
        cv.name = category.name;
        cv.totals = category.figures;
        auto it = entry->categorySeries.find({site.name, category.name});
        if (it != entry->categorySeries.end())
          cv.rates = it->second.rates(options_.rateWindow, kCategory);
        sv.categories.push_back(std::move(cv));
      }
      server.sites.push_back(std::move(sv));
    }
    server.noSite.totals = noSiteFigures(figures);
    server.noSite.rates = entry->noSiteSeries.rates(options_.rateWindow, kSite);
    view.servers.push_back(std::move(server));
  }
  return view;
}

HistoryView ServerRegistry::history(double now) const {
  HistoryView view;
  view.generatedAt = now;
  view.window = options_.keepSeconds;
  for (const auto& [path, entry] : servers_) {
    ServerHistory server;
    server.server = entry->name;
    server.pid = entry->descriptor.pid;
    server.samples.assign(entry->series.samples().begin(), entry->series.samples().end());
    for (const auto& site : entry->totals.figures().sites) {  // in the order of the stats
      auto it = entry->siteSeries.find(site.name);
      if (it == entry->siteSeries.end()) continue;
      server.sites.push_back(
          {site.name, {it->second.samples().begin(), it->second.samples().end()}});
    }
    view.servers.push_back(std::move(server));
  }
  return view;
}

}  // namespace vostrel::agent
